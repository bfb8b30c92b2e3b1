# Writes the PEM bundle IN as a C++ source OUT defining welko::transport::kEmbeddedRootsPem.
file(READ ${IN} pem)
string(FIND "${pem}" ")PEM\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "bundle holds the raw-string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace welko::transport {\nextern const std::string_view kEmbeddedRootsPem;\nconst std::string_view kEmbeddedRootsPem = R\"PEM(${pem})PEM\";\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
