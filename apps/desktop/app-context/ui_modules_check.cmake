# Run by the web UI's build step (cmake -DUI_DIR=<packages/ui> -P): stops the build with the fix
# when the UI's npm packages are missing. Only builds that embed the page get here.
if(NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "packages/ui/node_modules is missing: run scripts/install-deps before building")
endif()
