// Go's html.EscapeString, for the HTML bodies the server and the file server write.
#pragma once

#include <string>
#include <string_view>

namespace platform::httpserver {

// & < > " ' as &amp; &lt; &gt; &#34; &#39;, every other byte as it is (the redirect body and
// directory listings).
std::string HTMLEscape(std::string_view s);

}  // namespace platform::httpserver
