// Addresses as the host accepts them and shows them.
#pragma once

#include <string>

namespace ovhost {

// The address as the library shows it in its own messages: the user name
// and password of the authority dropped, a query or fragment replaced by
// "?<redacted>". Read up to a NUL, as the library does.
std::string redact_url(const std::string &url);

// The text with every address in it (a scheme, "://", up to the next blank)
// redacted as above. Applying it twice changes nothing more.
std::string redact_text(const std::string &text);

// One absolute http(s) address (scheme http or https, any case, "//" and a
// host) with no C0 byte, DEL, C1 character or white space anywhere in it,
// and well-formed UTF-8. The only addresses the host puts into settings.
bool usable_address(const std::string &s);

} // namespace ovhost
