# Writes one program's setting from a value that a build step left in a file (its one line):
#   cmake -DTEMPLATE=src/<setting>.cpp.in -DVALUE_FILE=... -DOUTPUT=... -P program_setting.cmake
file(READ "${VALUE_FILE}" LORN_SETTING_VALUE)
string(STRIP "${LORN_SETTING_VALUE}" LORN_SETTING_VALUE)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
