# Writes OUT, a C++ source that defines the array NAME as the text of FILE, a
# raw string literal.
file(READ ${FILE} content)
string(FIND "${content}" ")gptext\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${FILE} holds the literal's end, )gptext\"")
endif()
file(WRITE ${OUT}.new "// Generated from ${FILE} by cmake/embed_text.cmake; do not edit.
extern const char ${NAME}[];
const char ${NAME}[] = R\"gptext(${content})gptext\";
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
