// The fake web service with its upload routes as a process of its own, so that the
// transfer benchmark measures only the uploader's memory.
//
// usage: fake_upload_server <device id> <public key hex> <store folder>
// Prints the port on standard output, then serves until standard input closes.
#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/codec/hex.hpp"
#include "testing/fake_service.hpp"
#include "testing/fake_uploads.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // Every chunk arrives in a fresh multi-MiB buffer: kept in the heap and reused, instead of
  // mapped, faulted in and unmapped each time, they cost the service a copy and no more.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto key = lk::codec::hex_decode(argv[2]);
  if (!key || key->size() != 32) return 2;
  std::array<unsigned char, 32> pub{};
  std::copy(key->begin(), key->end(), pub.begin());
  lk::testing::FakeService service;
  service.set_logged_body_limit(0);
  service.register_device(argv[1], pub);
  lk::testing::FakeUploads uploads(service, argv[3]);
  std::printf("%d\n", service.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
