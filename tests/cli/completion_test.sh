#!/usr/bin/env bash
# The shells' completions of pellowbank-cli, run in bash: what each typed
# line is offered, and that the other shells' scripts carry the same table.
#   completion_test.sh CLI
set -uo pipefail
cli=$1
# shellcheck source=../support/cli_checks.sh
source "$(dirname "$0")/../support/cli_checks.sh"
scratch completion-test
out=$work/out

"$cli" completion bash >"$work/bash" 2>&1; check "completion bash" 0 $? '^complete -F _pellowbank_cli pellowbank-cli$' "$work/bash"
"$cli" completion tcsh >"$out" 2>&1; check "an unknown shell is a usage error" 2 $? 'completion does not know tcsh' "$out"
"$cli" completion >"$out" 2>&1; check "no shell is a usage error" 2 $? 'completion needs SHELL' "$out"

# Each case: the words typed, the last one being completed, and what must be
# offered (exactly, in order).
cases=(
  "tunnel --p|--port"
  "tunnel --port 80 --|--name --json --qr --inspect"
  "tunnel --port=80 --n|--name"
  "tunnel --port |"
  "serv|service"
  "service |install uninstall status"
  "service install --|--port --name"
  "service status --|--name"
  "status --|--json"
  "check-name foo --|--json"
  "completion |bash zsh fish powershell"
  "completion p|powershell"
  "--server http://127.0.0.1:8080 lo|login logout"
  "--server=https://h:8443 lo|login logout"
  "doctor --|--port --json"
  "|login logout status me check-name release-name revoke-device tunnel service doctor completion --server --help --version"
)
for c in "${cases[@]}"; do
  typed=${c%%|*} want=${c#*|}
  got=$(bash -c '
    source "$1"
    read -ra COMP_WORDS <<<"pellowbank-cli $2"
    [[ $2 == *" " || -z $2 ]] && COMP_WORDS+=("")
    # bash splits words at "=" and ":" (COMP_WORDBREAKS), as it does when completing.
    split=(); for w in "${COMP_WORDS[@]}"; do
      w=${w//=/ = }; w=${w//:/ : }
      read -ra pieces <<<"$w"
      split+=("${pieces[@]}")
      [ ${#pieces[@]} -eq 0 ] && split+=("")
    done
    COMP_WORDS=("${split[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _pellowbank_cli
    echo "${COMPREPLY[*]}"' _ "$work/bash" "$typed")
  [ "$got" = "$want" ]; check "bash: '$typed' offers '$want'" 0 $? 
  [ "$got" = "$want" ] || echo "    got '$got'"
done

# The other shells' scripts name every command and flag the table has.
for shell in zsh fish powershell; do
  "$cli" completion $shell >"$work/$shell" 2>&1; check "completion $shell" 0 $?
  for w in login check-name revoke-device service install uninstall completion powershell; do
    grep -q -- "$w" "$work/$shell" || { echo "FAIL $shell lacks $w"; failed=$((failed + 1)); }
  done
  grep -q -- 'port' "$work/$shell" && grep -q -- 'json' "$work/$shell"; check "$shell: the flags" 0 $?
done
grep -q "^#compdef pellowbank-cli$" "$work/zsh"; check "zsh: loadable from \$fpath" 0 $?
grep -qxF "complete -c pellowbank-cli -n '__fish_seen_subcommand_from service; and __fish_seen_subcommand_from install' -l port -x" \
  "$work/fish" &&
  grep -qxF "complete -c pellowbank-cli -n '__fish_seen_subcommand_from tunnel; and not __fish_seen_subcommand_from service' -l json" "$work/fish"
check "fish: a line per flag, -x only where it takes a value" 0 $? '' "$work/fish"
grep -qF "Register-ArgumentCompleter -Native -CommandName 'pellowbank-cli', 'pellowbank-cli.exe'" "$work/powershell"
check "powershell: registered for both names" 0 $?
grep -qF "    'service install' = @('--port', '--name')" "$work/powershell"; check "powershell: the table's entries" 0 $?
grep -qF "  \$valueFlags = @('--server', '--port', '--name')" "$work/powershell"; check "powershell: the flags that take values" 0 $?

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
