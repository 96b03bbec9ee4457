// The Event Hubs client's reader of a received message against the AMQP
// library's own decode of the same bytes.
#include <benchmark/benchmark.h>
#include <proton/message.h>

#include <cstdlib>
#include <string>

#include "receiver/azureeventhubreceiver/internal/amqp_hub.h"

namespace {

// Borrows the string's storage without copying. The pn_data_put_* calls copy the bytes they are
// given, so even the temporary made for each property value below only has to live until its call
// returns.
pn_bytes_t Bytes(const std::string& s) {
  pn_bytes_t b;
  b.size = s.size();
  b.start = s.data();
  return b;
}

// A message as the service sends it.
std::string Encoded() {
  pn_message_t* m = pn_message();
  pn_data_t* a = pn_message_annotations(m);
  pn_data_put_map(a);
  // Values put after entering the map become its children, read in turn as key and value, so each
  // key must be followed directly by its value.
  pn_data_enter(a);
  pn_data_put_symbol(a, Bytes("x-opt-sequence-number"));
  pn_data_put_long(a, 123456);
  pn_data_put_symbol(a, Bytes("x-opt-offset"));
  pn_data_put_string(a, Bytes("987654321"));
  pn_data_put_symbol(a, Bytes("x-opt-enqueued-time"));
  pn_data_put_timestamp(a, 1767000000000);
  pn_data_put_symbol(a, Bytes("x-opt-partition-key"));
  pn_data_put_string(a, Bytes("device-42"));
  pn_data_exit(a);
  pn_data_t* p = pn_message_properties(m);
  pn_data_put_map(p);
  pn_data_enter(p);
  for (const char* k : {"source", "region", "schema"}) {
    pn_data_put_string(p, Bytes(k));
    pn_data_put_string(p, Bytes(std::string(k) + "-value"));
  }
  pn_data_exit(p);
  const std::string body(1024, 'x');
  pn_data_put_binary(pn_message_body(m), Bytes(body));
  // A null start makes pn_message_encode2 allocate the buffer with malloc, which is why it is
  // released with free once copied; n is the encoded length.
  pn_rwbytes_t buf{0, nullptr};
  const ssize_t n = pn_message_encode2(m, &buf);
  std::string out(buf.start, static_cast<size_t>(n));
  std::free(buf.start);
  pn_message_free(m);
  return out;
}

void BM_LibraryDecode(benchmark::State& state) {
  const std::string bytes = Encoded();
  pn_message_t* m = pn_message();
  for (auto _ : state) {
    // One message is reused, so creating and freeing it stay outside the timing.
    pn_message_clear(m);
    benchmark::DoNotOptimize(pn_message_decode(m, bytes.data(), bytes.size()));
  }
  pn_message_free(m);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibraryDecode);

void BM_DecodeEvent(benchmark::State& state) {
  const std::string bytes = Encoded();
  for (auto _ : state) {
    auto e = quarnel::azureeventhubreceiver::DecodeEvent(bytes);
    // 123456 is the sequence number Encoded wrote, so a decode that loses that annotation fails
    // the run.
    if (!e.ok() || e->sequence_number != 123456) state.SkipWithError("the event does not read");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeEvent);

}  // namespace
