# The WebView2 SDK for the Windows desktop program, restored from NuGet by
# scripts/build-windows-deps.sh into the dependency folder (WindowsDeps.cmake
# runs it when the SDK is missing). WebView2::headers
# gives its header (with mingw's spelling of EventToken.h bridged);
# PB_WEBVIEW2_LOADER is the x64 loader DLL that ships beside the program.
set(PB_WEBVIEW2_SDK ${PB_WIN_DEPS_DIR}/webview2/native)
set(PB_WEBVIEW2_LOADER ${PB_WEBVIEW2_SDK}/x64/WebView2Loader.dll)
if(NOT TARGET WebView2::headers)
  add_library(WebView2::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(WebView2::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/src/shell/mingw;${PB_WEBVIEW2_SDK}/include")
endif()

# pb_beside_loader(TARGET): copies the loader next to the built program, where
# the program looks for it.
function(pb_beside_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PB_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:${target}>/WebView2Loader.dll
    VERBATIM)
endfunction()
