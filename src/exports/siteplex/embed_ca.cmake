# Writes OUT, a C++ file whose builtinCaPem() returns the bytes of CA_FILE. Whether they hold a
# certificate is checked when the credentials are built, where a bad one ends the program.
file(READ ${CA_FILE} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(LENGTH "${hex}" hexLength)
math(EXPR length "${hexLength} / 2")
file(WRITE ${OUT}.tmp
  "// Generated from ${CA_FILE}; do not edit.\n"
  "#include \"exports/siteplex/builtin_ca.h\"\n\n"
  "namespace tervano::siteplex {\n\n"
  "namespace {\n"
  "const char kCaPem[] = {${bytes} '\\0'};\n"
  "}  // namespace\n\n"
  "std::string_view builtinCaPem() { return {kCaPem, ${length}}; }\n\n"
  "}  // namespace tervano::siteplex\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
