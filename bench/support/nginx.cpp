#include "bench/support/nginx.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <vector>

#include "png.hpp"
#include "support/temp_dir.hpp"

namespace tolsow::bench {

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

constexpr const char* echo_module = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// A 256x256 8-bit RGB PNG: a gradient whose first `noisy_rows` rows are random pixels.
std::string gradient_png(int noisy_rows) {
    constexpr int side = 256;
    std::mt19937 random(20240601);
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < side; ++y) {
        raw.push_back(0);  // filter: none
        for (int x = 0; x < side * 3; ++x) {
            const int gradient[3] = {x / 3, (x / 3 * 2) & 0xff, 255 - x / 3};
            raw.push_back(
                static_cast<std::uint8_t>(y < noisy_rows ? random() & 0xf0 : gradient[x % 3]));
        }
    }
    const auto png = tolsow::tools::rgb_png(side, raw);
    return {png.begin(), png.end()};
}

}  // namespace

// The tile nginx serves for every path: the smallest band of noise that makes the file reach
// `target` bytes, as the peer harness makes its own (about 20 KB, like a real map tile), so a
// tile costs the network and the disk what it costs there.
std::string upstream_tile(std::size_t target) {
    int lo = 0, hi = 256;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (gradient_png(mid).size() < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return gradient_png(lo);
}

Nginx start_nginx(const fs::path& dir, const std::string& tile) {
    Nginx nginx;
    nginx.port = free_port();
    nginx.logged_port = free_port();
    const bool echo = fs::exists(echo_module);
    if (echo) nginx.slow_port = free_port();
    fs::create_directories(dir / "www");
    tolmir::testing::write_file(dir / "www" / "tile.png", tile);
    // echo_sleep is a timer in nginx's event loop: the 50 ms cost no CPU while they pass.
    const std::string slow_server = echo ? fmt::format(R"(  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    location / {{ echo_sleep 0.050; echo_exec /tile.png; }}
    location = /tile.png {{ internal; }}
  }}
)",
                                                       dir.string(), nginx.slow_port)
                                         : std::string();
    tolmir::testing::write_file(
        dir / "nginx.conf",
        fmt::format(R"({3}daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; }}
http {{
  types {{ image/png png; }}
  default_type image/png;
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 60s;
  open_file_cache max=16 inactive=3600s;
  open_file_cache_valid 3600s;
  sendfile on;
  client_body_temp_path {0}/tmp;
  proxy_temp_path {0}/tmp;
  fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp;
  scgi_temp_path {0}/tmp;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    location /404/ {{ return 404; }}
    location / {{ try_files /tile.png =404; }}
  }}
  # The same tile with an access log of statuses and body bytes (ETag and If-None-Match as
  # nginx does them for static files).
  log_format bytes '$status $body_bytes_sent';
  server {{
    listen 127.0.0.1:{2};
    root {0}/www;
    access_log {0}/bytes.log bytes;
    location / {{ try_files /tile.png =404; }}
  }}
{4}}}
)",
                    dir.string(), nginx.port, nginx.logged_port,
                    echo ? fmt::format("load_module {};\n", echo_module) : std::string(),
                    slow_server));
    nginx.child =
        spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
              dir / "nginx.out");
    for (const int port : {nginx.port, nginx.logged_port, nginx.slow_port}) {
        if (port != 0 && !wait_for_port(port, seconds(10))) nginx.port = 0;
    }
    return nginx;
}

}  // namespace tolsow::bench
