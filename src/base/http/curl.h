// libcurl's easy interface as this program has it: declared by curl's header and defined in
// curl_loader.cpp, which opens the library at the first transfer. A room that calls curl
// itself includes this header and links tw_http.
#pragma once

#include <curl/curl.h>
