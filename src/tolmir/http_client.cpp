#include "tolmir/http_client.hpp"

namespace tolmir {

class HttpClient {};

Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions) {
    return std::make_shared<HttpClient>();
}

}  // namespace tolmir
