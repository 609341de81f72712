// The URL-reference parser: an absolute URL or a relative reference (such as
// a metrics path) split into its parts, with the malformed ones refused.
//
//   Result<utils::URL> u = utils::ParseURLReference("/metrics?x=1");
//   if (u.err) return u.err;   // e.g. `parse "/a%zz": invalid URL escape "%zz"`
//   u.value.Path;              // "/metrics"
//
// The grammar is the URI-reference of RFC 3986, read leniently the way web
// clients do: characters outside the grammar that cannot confuse the split
// (spaces, non-ASCII bytes) are kept as they are, and the query is kept raw.
// What is refused: control characters, a colon before any scheme letter, a
// colon in the first segment of a relative path (it would read as a
// scheme), a percent sign not followed by two hexadecimal digits in the
// path, fragment, user information or host, an escape in a host name of
// an ASCII character other than "%" (outside an IPv6 zone), an unclosed "["
// in the host, and a port that is not all digits.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::utils {

// The parts of a parsed reference; absent parts are empty.
struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // what follows "scheme:" when it does not begin with "/"
  std::string User;      // user information before "@", as written
  std::string Host;      // host[:port], as written
  std::string Path;      // percent escapes decoded
  std::string RawQuery;  // after "?", as written
  std::string Fragment;  // after "#", percent escapes decoded
};

// Parses text as a URL reference. A refusal is an error whose text is
// `parse "<text>": <problem>`.
Result<URL> ParseURLReference(std::string_view text);

// As ParseURLReference, for a URL that may carry credentials: a refusal's
// text is `parse URL: <problem>`, without the URL.
Result<URL> ParseURLReferenceRedacted(std::string_view text);

}  // namespace tunvex::utils
