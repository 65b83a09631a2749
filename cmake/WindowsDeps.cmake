# Dependencies of the Windows cross build (cmake/mingw-w64.cmake):
# - OpenSSL, libsodium and qrcodegen, static, from a sysroot in the build folder, and the
#   WebView2 SDK (cmake/WebView2.cmake), which scripts/build-windows-deps.sh
#   makes when they are missing;
# - Boost header-only from the build machine's headers, through a folder that
#   holds only a "boost" link, so no Linux header of another library leaks in;
#   Boost.JSON and Boost.URL compiled once from their sources;
# - GoogleTest from its sources (Debian package googletest).
enable_language(C RC)

set(PB_WIN_DEPS_DIR ${CMAKE_BINARY_DIR}/deps CACHE PATH "Where the Windows dependencies are fetched and built")
set(PB_WIN_SYSROOT ${PB_WIN_DEPS_DIR}/sysroot)
if(NOT EXISTS ${PB_WIN_SYSROOT}/.complete OR
   (PB_BUILD_APP AND NOT EXISTS ${PB_WIN_DEPS_DIR}/webview2/native/include/WebView2.h))
  message(STATUS "Fetching and building the Windows dependencies into ${PB_WIN_DEPS_DIR} (a few minutes)")
  if(PB_BUILD_APP)
    set(webview2 1)
  else()
    set(webview2 0)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PB_WEBVIEW2=${webview2}
                          bash ${PROJECT_SOURCE_DIR}/scripts/build-windows-deps.sh ${PB_WIN_DEPS_DIR}
                  RESULT_VARIABLE deps_rc)
  if(NOT deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps.sh failed (${deps_rc})")
  endif()
endif()

# Windows 10 API level; no min/max macros; Asio wants the version spelled out.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Asio and Beast objects outgrow the default section limit of PE/COFF.
add_compile_options(-Wa,-mbig-obj)

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${PB_WIN_SYSROOT}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${PB_WIN_SYSROOT}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;gdi32;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${PB_WIN_SYSROOT}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(PkgConfig::SODIUM STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION ${PB_WIN_SYSROOT}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${PB_WIN_SYSROOT}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)

add_library(PB::qrcodegen STATIC IMPORTED GLOBAL)
set_target_properties(PB::qrcodegen PROPERTIES
  IMPORTED_LOCATION ${PB_WIN_SYSROOT}/lib/libqrcodegencpp.a
  INTERFACE_INCLUDE_DIRECTORIES ${PB_WIN_SYSROOT}/include/qrcodegen)

set(PB_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${PB_BOOST_INCLUDE}/boost/version.hpp)
  if(NOT EXISTS /usr/include/boost/version.hpp)
    message(FATAL_ERROR "Boost headers not found in /usr/include/boost (package libboost1.81-dev)")
  endif()
  file(MAKE_DIRECTORY ${PB_BOOST_INCLUDE})
  file(CREATE_LINK /usr/include/boost ${PB_BOOST_INCLUDE}/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PB_BOOST_INCLUDE}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(pb_boost_json_url STATIC ${PROJECT_SOURCE_DIR}/src/boost_impl/json_url_windows.cpp)
target_link_libraries(pb_boost_json_url PUBLIC Boost::headers)
add_library(Boost::json ALIAS pb_boost_json_url)
add_library(Boost::url ALIAS pb_boost_json_url)

# The benchmarks drive Linux-only programs.
set(PB_BUILD_BENCH OFF CACHE BOOL "" FORCE)
if(PB_BUILD_APP)
  include(${CMAKE_CURRENT_LIST_DIR}/WebView2.cmake)
endif()

if(PB_BUILD_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Windows threads inside GoogleTest, not winpthreads.
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest)  # GoogleTest 1.12 and later make these names
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

# pb_windows_program(TARGET): the program file's manifest, icon and version
# resource, and a stripped executable.
function(pb_windows_program target)
  set(PB_RC_NAME ${target})
  set(PB_RC_PRODUCT "Pellowbank")
  set(PB_RC_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/pellowbank.manifest)
  set(PB_RC_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/pellowbank.ico)
  set(PB_RC_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(PB_RC_PRODUCT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  set(PB_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${PB_RC_MANIFEST};${PB_RC_ICON}")
  target_sources(${target} PRIVATE ${rc})
  target_link_options(${target} PRIVATE -s)
endfunction()
