// Requests to the local test server: on a kept-alive connection, with a new
// connection (full TLS handshake with the client certificate) each time, and
// the decoding of a server error answer.
#include <benchmark/benchmark.h>

#include "net/net.h"
#include "test_device.h"
#include "test_server.h"

namespace {

using namespace vor;

struct Setup {
  testing::TestServer server;
  testing::TestDevice device = testing::make_device(server);
  std::shared_ptr<const net::TlsConfig> tls = testing::device_tls(device);
};

Setup& setup() {
  static Setup instance;
  return instance;
}

net::HttpRequest session_request() {
  net::HttpRequest request;
  request.url = setup().server.base_url() + "/session";
  return request;
}

void BM_RequestOnKeptConnection(benchmark::State& state) {
  auto client = testing::client_for(setup().server, setup().tls);
  auto request = session_request();
  for (auto _ : state) {
    auto answer = client->send(request);
    if (!answer || answer->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_RequestOnKeptConnection)->UseRealTime();

void BM_RequestWithNewConnection(benchmark::State& state) {
  auto request = session_request();
  for (auto _ : state) {
    auto client = testing::client_for(setup().server, setup().tls);
    auto answer = client->send(request);
    if (!answer || answer->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_RequestWithNewConnection)->UseRealTime();

void BM_DecodeServerError(benchmark::State& state) {
  net::HttpAnswer answer{400, {}, to_bytes(R"({"error":"bad_request","field":"name","reason":"the name is taken"})")};
  for (auto _ : state) benchmark::DoNotOptimize(net::api_error_of(answer));
}
BENCHMARK(BM_DecodeServerError);

}  // namespace
