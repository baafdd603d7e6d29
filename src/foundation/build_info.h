// Constants of the build: version, commit id, build time and the two keys.
#pragma once

extern const char *const tavo_version_text;   // "a.b.c.d"
extern const char *const tavo_commit_id;      // 40 hexadecimal digits
extern const char *const tavo_build_time;     // 12 digits: YYYYMMDDhhmm
extern const char *const tavo_login_key;      // 16 characters
extern const char *const tavo_token_key_hex;  // 32 hexadecimal digits
