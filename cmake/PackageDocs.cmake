# Makes the files of the package's documentation from the sources, byte for byte the same on
# every build: the manual page gzipped with -9n (no name, no time stamp in the header) and the
# Debian copyright file in the machine-readable format, its license text taken from LICENSE.
# Usage: cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -P PackageDocs.cmake
execute_process(COMMAND gzip -9n -c ${SOURCE_DIR}/doc/tolsow.1
                OUTPUT_FILE ${OUTPUT_DIR}/tolsow.1.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of doc/tolsow.1 failed: ${status}")
endif()

# The license as a paragraph's continuation lines: each line indented by one space, an empty
# line written " .", trailing blanks dropped.
file(READ ${SOURCE_DIR}/LICENSE text)
string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
string(REGEX REPLACE "^\n+" "" text "${text}")
string(REGEX REPLACE "\n+$" "" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
file(WRITE ${OUTPUT_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tolsow
Upstream-Contact: tolsow maintainers <tolsow@example.invalid>

Files: *
Copyright: 2026 tolsow maintainers
License: Apache-2.0

License: Apache-2.0
 ${text}
")
