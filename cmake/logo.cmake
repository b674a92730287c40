# The page's logo drawn as a PNG of a given size, for the Linux desktop icons (packaging/) and the
# Mac bundle's icon (window_host/). The command belongs to the calling folder, as the targets that
# depend on it must.
function(lorn_draw_logo png pixels)
  find_program(LORN_RSVG_CONVERT rsvg-convert)
  if(NOT LORN_RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert not found: the icons need it "
      "(tools/install-deps installs it; on a Mac, Homebrew's librsvg)")
  endif()
  set(logo "${PROJECT_SOURCE_DIR}/ui/src/logo.svg")
  get_filename_component(dir "${png}" DIRECTORY)
  add_custom_command(OUTPUT "${png}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${LORN_RSVG_CONVERT}" --width ${pixels} --height ${pixels} --format png
            --output "${png}" "${logo}"
    DEPENDS "${logo}"
    VERBATIM)
endfunction()
