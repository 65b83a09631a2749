// The stand-in's runtime objects: the environment, the controller and the
// view with its settings, profile and event arguments. The view also takes
// the scenario's steps: each raises the event the real runtime would.
#pragma once

#include <string>

#include "com.hpp"

namespace standin {

// CreateCoreWebView2EnvironmentWithOptions.
HRESULT createEnvironment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

class View;
// What the steps may ask of the live view.
namespace step {
void requestFile(View* v, const std::string& method, const std::string& path);
void webMessage(View* v, const std::string& origin, const std::string& text, bool isString);
void navigation(View* v, const std::string& uri, bool frame);
void reload(View* v);
void newWindow(View* v, const std::string& uri);
void permission(View* v, int kind);
void pageClose(View* v);
void processFailed(View* v, COREWEBVIEW2_PROCESS_FAILED_KIND kind);
bool navigated(View* v);
}  // namespace step

}  // namespace standin
