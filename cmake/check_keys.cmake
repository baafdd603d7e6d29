# Validates the two key settings. The keys are written into a C string of the
# build, so only printable ASCII other than '"' and '\' is allowed: anything
# else is refused here with a message instead of breaking the compile. The
# values themselves are never printed.
string(LENGTH "${TAVO_LOGIN_KEY}" _tavo_login_key_len)
if(NOT _tavo_login_key_len EQUAL 16)
  message(FATAL_ERROR "TAVO_LOGIN_KEY must be exactly 16 characters (it has ${_tavo_login_key_len})")
endif()
if(NOT TAVO_LOGIN_KEY MATCHES "^[ -~]+$" OR TAVO_LOGIN_KEY MATCHES "[\"\\]")
  message(FATAL_ERROR "TAVO_LOGIN_KEY may hold only printable ASCII characters other than '\"' and "
                      "'\\': it is compiled into a C string")
endif()
if(NOT TAVO_TOKEN_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TAVO_TOKEN_KEY must be 32 hexadecimal digits (0-9, a-f, A-F)")
endif()
string(LENGTH "${TAVO_TOKEN_KEY}" _tavo_token_key_len)
if(NOT _tavo_token_key_len EQUAL 32)
  message(FATAL_ERROR "TAVO_TOKEN_KEY must be 32 hexadecimal digits (it has ${_tavo_token_key_len})")
endif()

set(_tavo_default_keys)
if(TAVO_LOGIN_KEY STREQUAL TAVO_DEFAULT_LOGIN_KEY)
  list(APPEND _tavo_default_keys TAVO_LOGIN_KEY)
endif()
if(TAVO_TOKEN_KEY STREQUAL TAVO_DEFAULT_TOKEN_KEY)
  list(APPEND _tavo_default_keys TAVO_TOKEN_KEY)
endif()
if(_tavo_default_keys)
  list(JOIN _tavo_default_keys " and " _tavo_default_keys)
  message(STATUS "${_tavo_default_keys}: built-in default kept (set -D<name>=... to match your devices)")
endif()
