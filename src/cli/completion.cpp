// The shells' completion scripts, written from the command table: for the
// words typed so far (flags and their values left out), the words to offer.
#include <algorithm>

#include "cli/commands.hpp"

namespace pellowbank::cli {

namespace {

// What to offer after the command words `key`; `afterOperand`: also once a
// free operand (a name, an id) follows them.
struct Offer {
  // The command words typed so far, joined by single spaces; empty before any command word.
  std::string key;
  std::vector<std::string> words;
  bool afterOperand = false;
};

// Keeps the order of first appearance. The search is linear, which suits lists as short as these.
void addOnce(std::vector<std::string>& list, std::string_view w) {
  if (std::find(list.begin(), list.end(), w) == list.end()) list.emplace_back(w);
}

// Gives one entry for the empty line, one for each group word such as "service", and one for each
// command that has something to offer. The shell writers below are all fed from this list, so a
// change in the table reaches each script.
std::vector<Offer> offers() {
  std::vector<Offer> out;
  Offer top{""};
  // Only first words go in, so the three service commands add "service" once.
  for (const auto& c : commands()) addOnce(top.words, c.words.substr(0, c.words.find(' ')));
  for (std::string_view w : {"--server", "--help", "--version"}) top.words.emplace_back(w);
  out.push_back(top);
  for (const auto& c : commands()) {
    auto sp = c.words.find(' ');
    if (sp != std::string_view::npos) {
      std::string group(c.words.substr(0, sp));
      auto it = std::find_if(out.begin(), out.end(), [&](const Offer& o) { return o.key == group; });
      // insert may move the vector's storage, so the iterator is taken again from its result
      // before use.
      if (it == out.end()) it = out.insert(out.end(), Offer{group});
      addOnce(it->words, c.words.substr(sp + 1));
    }
    Offer o{std::string(c.words)};
    for (auto ch : c.choices) o.words.emplace_back(ch);
    for (const auto& f : c.flags) o.words.emplace_back(f.name);
    // Fixed choices are themselves the words on offer, so nothing is repeated after "completion
    // bash". After "check-name foo", a free operand, --json can still come.
    o.afterOperand = !c.operand.empty() && c.choices.empty();
    // Commands with neither flags nor choices, such as logout, get no entry, and the scripts then
    // offer nothing after them.
    if (!o.words.empty()) out.push_back(o);
  }
  return out;
}

// The flags that take a value: the word after one is not a command's.
std::vector<std::string> valueFlags() {
  // --server is read ahead of the command and is no flag in the table, so it is added by hand.
  std::vector<std::string> out{"--server"};
  for (const auto& c : commands())
    for (const auto& f : c.flags)
      if (!f.value.empty()) addOnce(out, f.name);
  return out;
}

// quote is put round each word without any escaping, which works because the table's words contain
// no quotes.
std::string joined(const std::vector<std::string>& words, std::string_view sep, std::string_view quote = "") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : std::string(sep)) + std::string(quote) + w + std::string(quote);
  return out;
}

// The `case` arms of the POSIX-like shells: "key"|"key "*) offer=(...);;
std::string caseArms(std::string_view assign, std::string_view open, std::string_view close) {
  // assign, open and close carry the difference between a bash string and a zsh array. In bash
  // check-name becomes "check-name"|"check-name "*) offer='--json' ;; and the space before the
  // star stops the pattern from matching a longer command name.
  std::string out;
  for (const auto& o : offers()) {
    out += "    \"" + o.key + "\"";
    if (o.afterOperand) out += "|\"" + o.key + " \"*";
    out += ") " + std::string(assign) + std::string(open) + joined(o.words, " ") + std::string(close) + " ;;\n";
  }
  return out;
}

std::string bash() {
  // Joined with "|", the names form a case pattern: --server|--port|--name.
  const std::string flags = joined(valueFlags(), "|");
  return "# bash completion for pellowbank-cli, written by `pellowbank-cli completion bash`\n"
         "_pellowbank_cli() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} seen='' used=' ' offer='' left='' i w\n"
         "  # --port=80 reaches us as three words: --port, = and 80; bash splits\n"
         "  # at colons too.\n"
         "  [[ $prev == = ]] && prev=${COMP_WORDS[COMP_CWORD-2]}\n"
         "  case $prev in\n"
         "    " + flags + ") return 0 ;;\n"
         "  esac\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    case $w in\n"
         "      " + flags + ")\n"
         "        used+=\"$w \"\n"
         "        [[ ${COMP_WORDS[i+1]} == = ]] && ((i++))\n"
         "        ((i++))\n"
         "        # and a value that bash split at its colons (a URL's)\n"
         "        while [[ ${COMP_WORDS[i+1]} == : ]]; do ((i += 2)); done ;;\n"
         "      -*) used+=\"$w \" ;;\n"
         "      *) seen+=${seen:+ }$w ;;\n"
         "    esac\n"
         "  done\n"
         "  case $seen in\n" +
         caseArms("offer=", "'", "'") +
         "  esac\n"
         "  # A flag given once is not offered again.\n"
         "  for w in $offer; do [[ $used == *\" $w \"* ]] || left+=\"$w \"; done\n"
         "  COMPREPLY=($(compgen -W \"$left\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _pellowbank_cli pellowbank-cli\n";
}

std::string zsh() {
  const std::string flags = joined(valueFlags(), "|");
  // zsh numbers words from 1 with the program first, so the loop starts at 2. "--port=80" stays
  // one word here, hence the cut at "=" before it is noted as used. offer must be an array,
  // because zsh does not split an unquoted string at spaces. At the end, a file autoloaded as
  // _pellowbank-cli runs the completion at once, while a sourced one registers it with compdef.
  return "#compdef pellowbank-cli\n"
         "# zsh completion for pellowbank-cli, written by `pellowbank-cli completion zsh`\n"
         "_pellowbank_cli() {\n"
         "  local -a offer left\n"
         "  local seen='' used=' ' i w\n"
         "  case ${words[CURRENT-1]} in\n"
         "    " + flags + ") return 0 ;;\n"
         "  esac\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    w=${words[i]}\n"
         "    case $w in\n"
         "      " + flags + ")\n"
         "        used+=\"$w \"\n"
         "        ((i++)) ;;\n"
         "      -*) used+=\"${w%%=*} \" ;;\n"
         "      *) seen+=${seen:+ }$w ;;\n"
         "    esac\n"
         "  done\n"
         "  case $seen in\n" +
         caseArms("offer=", "(", ")") +
         "  esac\n"
         "  # A flag given once is not offered again.\n"
         "  for w in $offer; do [[ $used == *\" $w \"* ]] || left+=($w); done\n"
         "  compadd -a left\n"
         "}\n"
         "# Loaded from a folder of $fpath, or sourced.\n"
         "if [[ $funcstack[1] == _pellowbank-cli ]]; then _pellowbank_cli \"$@\"; else compdef _pellowbank_cli pellowbank-cli; fi\n";
}

std::string fish() {
  // groups holds first words that need a second one, groupMembers those second words: "service",
  // then install, uninstall and status. Both are needed in full before the conditions below can be
  // written.
  std::vector<std::string> groups, groupMembers;
  for (const auto& o : offers())
    if (!o.key.empty() && o.key.find(' ') == std::string::npos) {
      bool group = std::any_of(commands().begin(), commands().end(),
                               [&](const Command& c) { return c.words.starts_with(o.key + " "); });
      if (group) {
        groups.push_back(o.key);
        for (const auto& w : o.words) addOnce(groupMembers, w);
      }
    }
  const auto values = valueFlags();
  // One line per flag: fish's -x holds for every -l of its line.
  auto flagLines = [&](const std::string& cond, const std::vector<std::string>& words) {
    std::string out;
    // fish takes a long option without its dashes, so --port is written as "-l port -x" and --json
    // as "-l json".
    for (const auto& w : words)
      if (w.starts_with("--"))
        out += "complete -c pellowbank-cli -n '" + cond + "' -l " + w.substr(2) +
               (std::find(values.begin(), values.end(), w) != values.end() ? " -x" : "") + "\n";
    return out;
  };
  // Flags are dropped here because flagLines declares them as options; listing them under -a too
  // would offer them twice.
  auto plain = [](const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
      if (!w.starts_with("--")) out.push_back(w);
    return out;
  };
  // The -f line turns off file names, which fish would otherwise offer as arguments.
  std::string out = "# fish completion for pellowbank-cli, written by `pellowbank-cli completion fish`\n"
                    "complete -c pellowbank-cli -f\n";
  for (const auto& o : offers()) {
    std::string cond;
    auto sp = o.key.find(' ');
    if (o.key.empty()) {
      // Not __fish_use_subcommand: it takes the URL after --server for one.
      std::vector<std::string> first;
      for (const auto& c : commands()) addOnce(first, c.words.substr(0, c.words.find(' ')));
      cond = "not __fish_seen_subcommand_from " + joined(first, " ");
    } else if (sp != std::string::npos) {
      // Both words must have been typed, which keeps the flags of "service install" apart from
      // those of "service uninstall".
      cond = "__fish_seen_subcommand_from " + o.key.substr(0, sp) + "; and __fish_seen_subcommand_from " +
             o.key.substr(sp + 1);
    } else if (std::find(groups.begin(), groups.end(), o.key) != groups.end()) {
      // The group's second words are offered until one of them has been typed.
      cond = "__fish_seen_subcommand_from " + o.key + "; and not __fish_seen_subcommand_from " +
             joined(groupMembers, " ");
    } else {
      // Excluding the groups matters where a word has two roles: "status" is a command with --json
      // and also the end of "service status", which takes --name instead.
      cond = "__fish_seen_subcommand_from " + o.key + "; and not __fish_seen_subcommand_from " + joined(groups, " ");
    }
    auto words = plain(o.words);
    if (!words.empty()) out += "complete -c pellowbank-cli -n '" + cond + "' -a '" + joined(words, " ") + "'\n";
    out += flagLines(cond, o.words);
  }
  return out;
}

std::string powershell() {
  std::string table;
  std::vector<std::string> withOperand;
  for (const auto& o : offers()) {
    // Writes one hashtable line per entry, for example 'status' = @('--json').
    table += "    '" + o.key + "' = @(" + joined(o.words, ", ", "'") + ")\n";
    if (o.afterOperand) withOperand.push_back(o.key);
  }
  // $typed holds the words that end before the cursor, so the one being completed is not counted
  // as typed. Values are skipped and the remaining words form the key. "check-name foo" is no key,
  // so its last word is dropped and "check-name", being in $withOperand, is used instead.
  return "# PowerShell completion for pellowbank-cli, written by `pellowbank-cli completion powershell`.\n"
         "# Add it to your profile: pellowbank-cli completion powershell | Out-String | Invoke-Expression\n"
         "Register-ArgumentCompleter -Native -CommandName 'pellowbank-cli', 'pellowbank-cli.exe' -ScriptBlock {\n"
         "  param($wordToComplete, $commandAst, $cursorPosition)\n"
         "  $offers = @{\n" +
         table +
         "  }\n"
         "  $withOperand = @(" + joined(withOperand, ", ", "'") + ")\n"
         "  $valueFlags = @(" + joined(valueFlags(), ", ", "'") + ")\n"
         "  $typed = @($commandAst.CommandElements | Select-Object -Skip 1 |\n"
         "    Where-Object { $_.Extent.EndOffset -lt $cursorPosition -or $wordToComplete -eq '' } |\n"
         "    ForEach-Object { $_.ToString() })\n"
         "  if ($typed.Count -gt 0 -and $valueFlags -contains $typed[-1]) { return }\n"
         "  $seen = @()\n"
         "  $used = @()\n"
         "  for ($i = 0; $i -lt $typed.Count; $i++) {\n"
         "    if ($typed[$i].StartsWith('-')) { $used += $typed[$i].Split('=')[0] }\n"
         "    if ($valueFlags -contains $typed[$i]) { $i++; continue }\n"
         "    if (-not $typed[$i].StartsWith('-')) { $seen += $typed[$i] }\n"
         "  }\n"
         "  $key = $seen -join ' '\n"
         "  if (-not $offers.ContainsKey($key) -and $seen.Count -gt 1) {\n"
         "    $before = ($seen | Select-Object -SkipLast 1) -join ' '\n"
         "    if ($withOperand -contains $before) { $key = $before }\n"
         "  }\n"
         "  if (-not $offers.ContainsKey($key)) { return }\n"
         "  $offers[$key] | Where-Object { $_ -like \"$wordToComplete*\" -and $used -notcontains $_ } | ForEach-Object {\n"
         "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
         "  }\n"
         "}\n";
}

}  // namespace

// A new shell needs a branch here as well as an entry in kShells, from which the completion
// command takes its accepted names.
std::string completionScript(std::string_view shell) {
  if (shell == "bash") return bash();
  if (shell == "zsh") return zsh();
  if (shell == "fish") return fish();
  if (shell == "powershell") return powershell();
  return {};
}

}  // namespace pellowbank::cli
