// Makes credential tokens for tavo_connect2 the way a token issuer does:
// URL-encoded text, zero-padded to whole 16-byte blocks, each block
// enciphered alone with AES-128 under the build's token key, then base64.
#pragma once

#include <string>

namespace tavotest {

// '%' and two hexadecimal digits for every byte but letters, digits and
// "-._~"; a blank becomes '+'.
std::string url_encode(const std::string &text);
// The token of `plain` as it stands (no encoding added). blocks 0: as many
// as the text needs, the last one zero-padded; else exactly that many (the
// text is cut or zero-padded to fit).
std::string token_of_text(const std::string &plain, size_t blocks = 0);
// A token whose fields are "tavo", the user name, the password and an empty
// fourth field, user name and password URL-encoded.
std::string token_for(const std::string &user, const std::string &password);

}  // namespace tavotest
