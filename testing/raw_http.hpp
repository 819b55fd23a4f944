// A one-shot raw HTTP listener for tests that must see a request exactly as it crossed the
// wire (header order and spelling), which the fake web service's parsed log cannot show.
//
// It listens on 127.0.0.1 (ephemeral port), accepts connections one after another, reads
// each request's head and its Content-Length body, keeps the bytes, and answers each with
// the given reply text (default: an empty 200). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace lk::testing {

class RawHttpCapture {
 public:
  explicit RawHttpCapture(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ~RawHttpCapture();

  std::string url() const;  // "http://127.0.0.1:<port>"
  // Every request received so far, head and body, byte for byte.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lk::testing
