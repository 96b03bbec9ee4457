/*
 * Reads events from an Event Hub over AMQP 1.0, driven by Proton's proactor. One loop thread per
 * session works the connection and its links; callers hand it closures through Post and block on a
 * Waiter until the loop sets a result. The first call that needs the connection makes it: the
 * peer's open leads to a token put on "$cbs", and the accepted token releases the waiting callers.
 * Deliveries then become events in a LinkState queue, which the partition client drains while it
 * grants credit through the loop. When the connection ends, FailAll fails what was waiting on it,
 * and a later call connects again.
 */
#include "receiver/azureeventhubreceiver/internal/amqp_hub.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/query_escape.h"
#include "internal/base/resolve.h"
#include "internal/base/thread.h"
#include "receiver/azureeventhubreceiver/internal/proton.h"
#include "receiver/azureeventhubreceiver/internal/sas.h"

namespace quarnel::azureeventhubreceiver {

namespace {

using Clock = std::chrono::steady_clock;

// Used twice in Attach, as the key in the filter map and as the descriptor of the value under it.
constexpr const char* kSelectorFilter = "apache.org:selector-filter:string";
// The attach property that makes a receiver exclusive at a level.
constexpr const char* kEpochProperty = "com.microsoft:epoch";
// The condition name that OnLinkClosed turns into a lost ownership instead of an ordinary detach.
constexpr const char* kLinkStolen = "amqp:link:stolen";
constexpr const char* kFramingError = "amqp:connection:framing-error";

// The largest frame a peer may send before the open exchange (the
// protocol's smallest max-frame-size), and the largest this client
// announces in its open, the bound of every frame after it. A longer frame
// ends the connection with a framing error before its bytes are buffered.
constexpr uint32_t kFrameBeforeOpen = 512;
constexpr uint32_t kMaxFrame = 65536;

// Copies the bytes, so the result outlives the Proton buffer it came from. A null start gives an
// empty string.
std::string Str(pn_bytes_t b) { return b.start == nullptr ? std::string() : std::string(b.start, b.size); }

// Borrows and does not copy: the result is valid only as long as the characters behind s.
pn_bytes_t Bytes(std::string_view s) {
  pn_bytes_t b;
  b.size = s.size();
  b.start = s.data();
  return b;
}

// The current node of d as a plain value; containers are read whole.
Plain ToPlain(const ProtonApi& pn, pn_data_t* d) {
  switch (pn.pn_data_type(d)) {
    case PN_NULL: return Plain();
    case PN_BOOL: return Plain(pn.pn_data_get_bool(d));
    case PN_UBYTE: return Plain::Unsigned(Plain::Kind::Uint8, pn.pn_data_get_ubyte(d));
    case PN_BYTE: return Plain::Signed(Plain::Kind::Int8, pn.pn_data_get_byte(d));
    case PN_USHORT: return Plain::Unsigned(Plain::Kind::Uint16, pn.pn_data_get_ushort(d));
    case PN_SHORT: return Plain::Signed(Plain::Kind::Int16, pn.pn_data_get_short(d));
    case PN_UINT: return Plain::Unsigned(Plain::Kind::Uint32, pn.pn_data_get_uint(d));
    case PN_INT: return Plain::Signed(Plain::Kind::Int32, pn.pn_data_get_int(d));
    // A character is kept as its code point in a signed number, so 'A' becomes 65.
    case PN_CHAR: return Plain::Signed(Plain::Kind::Int32, static_cast<int64_t>(pn.pn_data_get_char(d)));
    case PN_ULONG: return Plain::Unsigned(Plain::Kind::Uint64, pn.pn_data_get_ulong(d));
    case PN_LONG: return Plain::Signed(Plain::Kind::Int64, pn.pn_data_get_long(d));
    case PN_FLOAT: return Plain(pn.pn_data_get_float(d));
    case PN_DOUBLE: return Plain(pn.pn_data_get_double(d));
    case PN_STRING: return Plain(Str(pn.pn_data_get_string(d)));
    // Symbols and strings become the same kind of plain value, so the kind checks made by the
    // callers accept both.
    case PN_SYMBOL: return Plain(Str(pn.pn_data_get_symbol(d)));
    case PN_BINARY: {
      const pn_bytes_t b = pn.pn_data_get_binary(d);
      return Plain::OfBytes(Plain::Bytes(b.start, b.start + b.size));
    }
    case PN_MAP: {
      // The count covers keys and values alike: 6 nodes are 3 pairs.
      const size_t n = pn.pn_data_get_map(d) / 2;
      Plain::Map m;
      pn.pn_data_enter(d);
      for (size_t i = 0; i < n; ++i) {
        if (!pn.pn_data_next(d)) break;
        Plain key = ToPlain(pn, d);
        if (!pn.pn_data_next(d)) break;
        Plain value = ToPlain(pn, d);
        // Entries whose key is neither a string nor a symbol are dropped, though their value has
        // been read so that the cursor stays in step. With duplicate keys the last one wins.
        if (key.kind() == Plain::Kind::String) m.insert_or_assign(key.AsString(), std::move(value));
      }
      // Puts the cursor back on the container itself, so that a caller walking the siblings goes
      // on from there. Each enter needs its exit, or the nodes after a nested map or list would be
      // missed.
      pn.pn_data_exit(d);
      return Plain(std::move(m));
    }
    case PN_LIST:
    case PN_ARRAY: {
      const size_t n = pn.pn_data_type(d) == PN_LIST ? pn.pn_data_get_list(d) : pn.pn_data_get_array(d);
      Plain::List l;
      pn.pn_data_enter(d);
      for (size_t i = 0; i < n && pn.pn_data_next(d); ++i) l.push_back(ToPlain(pn, d));
      pn.pn_data_exit(d);
      return Plain(std::move(l));
    }
    // Types without a plain counterpart keep a type name but lose their value. EventOf therefore
    // reads the enqueued time from the Proton node and not through ToPlain.
    case PN_TIMESTAMP: return Plain::Other("timestamp");
    case PN_UUID: return Plain::Other("uuid");
    case PN_DESCRIBED: return Plain::Other("described");
    default: return Plain::Other("decimal");
  }
}

// The whole of a message section (a map or a single value), as a plain value.
Plain Section(const ProtonApi& pn, pn_data_t* d) {
  // The cursor's position is not known here, so it goes back to the start. An empty section gives
  // the null value.
  pn.pn_data_rewind(d);
  if (!pn.pn_data_next(d)) return Plain();
  return ToPlain(pn, d);
}

// A map of d's section whose keys are symbols or strings.
template <typename F>
void EachEntry(const ProtonApi& pn, pn_data_t* d, F f) {
  pn.pn_data_rewind(d);
  if (!pn.pn_data_next(d) || pn.pn_data_type(d) != PN_MAP) return;
  const size_t n = pn.pn_data_get_map(d) / 2;
  pn.pn_data_enter(d);
  for (size_t i = 0; i < n; ++i) {
    if (!pn.pn_data_next(d)) break;
    const pn_type_t kt = pn.pn_data_type(d);
    // A key of another type is passed on as an empty string, which matches none of the names the
    // callbacks look for.
    std::string key = kt == PN_SYMBOL   ? Str(pn.pn_data_get_symbol(d))
                      : kt == PN_STRING ? Str(pn.pn_data_get_string(d))
                                        : std::string();
    if (!pn.pn_data_next(d)) break;
    // The callback gets the cursor on the value and must leave it there; if it enters a container,
    // it has to exit it again, or the next step would go astray.
    f(key, d);
  }
  pn.pn_data_exit(d);
}

// Gives "name: description", or just the one that is there. The text is empty when no condition is
// set, which callers take as the cue for their own fallback.
std::string ConditionText(const ProtonApi& pn, pn_condition_t* c) {
  if (c == nullptr || !pn.pn_condition_is_set(c)) return "";
  const char* name = pn.pn_condition_get_name(c);
  const char* desc = pn.pn_condition_get_description(c);
  std::string out = name ? name : "";
  if (desc && *desc) out += std::string(out.empty() ? "" : ": ") + desc;
  return out;
}

using Reply = ManagementReply;

// Collects the status from the application properties and the result from the body. The order does
// not matter, as the two sections have cursors of their own.
Reply ReplyOf(const ProtonApi& pn, pn_message_t* m) {
  Reply r;
  EachEntry(pn, pn.pn_message_properties(m), [&](const std::string& key, pn_data_t* d) {
    Plain v = ToPlain(pn, d);
    // Either signedness is accepted, so a 200 sent as an int or as a uint reads the same. A status
    // of another type is ignored and leaves the reply's initial value.
    if (key == "status-code" && (v.IsSigned() || v.IsUnsigned())) {
      r.status = v.IsSigned() ? v.AsInt() : static_cast<int64_t>(v.AsUint());
    }
    if (key == "status-description" && v.kind() == Plain::Kind::String) r.description = v.AsString();
  });
  r.body = Section(pn, pn.pn_message_body(m));
  return r;
}

// The event a message holds; none for a message without the sequence
// number every event of a hub carries (bytes that happen to decode).
std::optional<Event> EventOf(const ProtonApi& pn, pn_message_t* m) {
  Event ev;
  bool numbered = false;
  pn_data_t* body = pn.pn_message_body(m);
  pn.pn_data_rewind(body);
  // A body can come as several data sections, which are joined in order: "ab" and "cd" give
  // "abcd". Nodes that are neither binary nor string add nothing.
  while (pn.pn_data_next(body)) {
    const pn_type_t t = pn.pn_data_type(body);
    if (t == PN_BINARY) {
      ev.body += Str(pn.pn_data_get_binary(body));
    } else if (t == PN_STRING) {
      ev.body += Str(pn.pn_data_get_string(body));
    }
  }
  EachEntry(pn, pn.pn_message_annotations(m), [&](const std::string& key, pn_data_t* d) {
    // The type has to match as well as the name. A number sent as another type does not count, and
    // the message is then refused as an event below.
    if (key == "x-opt-sequence-number" && pn.pn_data_type(d) == PN_LONG) {
      ev.sequence_number = pn.pn_data_get_long(d);
      numbered = true;
    }
    if (key == "x-opt-offset" && pn.pn_data_type(d) == PN_STRING) ev.offset = Str(pn.pn_data_get_string(d));
    if (key == "x-opt-enqueued-time" && pn.pn_data_type(d) == PN_TIMESTAMP) {
      // AMQP timestamps are in milliseconds, and the factor makes nanoseconds of them: 1500
      // becomes 1500000000.
      ev.enqueued_time = tcommon::Timestamp(static_cast<uint64_t>(pn.pn_data_get_timestamp(d)) * 1000000);
    }
  });
  if (!numbered) return std::nullopt;
  Plain props = Section(pn, pn.pn_message_properties(m));
  // Properties that are missing or no map leave the event's own empty; they do not make it
  // invalid.
  if (props.kind() == Plain::Kind::Map) ev.properties = props.AsMap();
  return ev;
}

// Decodes an encoded message with f; an error when the bytes are no message.
template <typename F>
auto Decoded(std::string_view bytes, F f) -> Result<decltype(f(std::declval<const ProtonApi&>(), nullptr))> {
  Result<const ProtonApi*> pn = LoadProton();
  if (!pn.ok()) return pn.error();
  const ProtonApi& api = **pn;
  // The library asserts on an empty message instead of refusing it.
  if (bytes.empty()) return Error::New("an empty AMQP message");
  // One message per thread, reused.
  struct Scratch {
    // Kept for the destructor, which runs when the thread ends and needs the library to free the
    // message.
    const ProtonApi& api;
    pn_message_t* m;
    ~Scratch() { api.pn_message_free(m); }
  };
  thread_local Scratch scratch{api, api.pn_message()};
  pn_message_t* m = scratch.m;
  // Without this, fields of the message decoded before could show up in one that lacks them.
  api.pn_message_clear(m);
  const int rc = api.pn_message_decode(m, bytes.data(), bytes.size());
  if (rc != 0) return Errorf("not an AMQP message (error {})", rc);
  return f(api, m);
}

// Carries one result from the loop to a blocked caller. It is held by shared_ptr on both sides, so
// a caller that gave up leaves behind an object the loop can still set.
template <typename T>
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<T>> result;
  void Set(Result<T> r) {
    std::lock_guard lock(mu);
    // The first result stays. EndLink relies on this: it sets an error on a link that attached
    // long ago, and the earlier success is not overwritten.
    if (!result) result = std::move(r);
    cv.notify_all();
  }
};

// The receive side of one partition link, shared by the loop and the
// partition client.
struct LinkState {
  // Guards the queue, the error and the stolen flag. The link pointer below needs no lock because
  // the commands and handlers that touch it run on the loop.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Event> queue;
  Error error;  // the link ended
  bool stolen = false;
  // Set to true when the peer opens the link with a source address, or to an error when the link
  // ends before that.
  std::shared_ptr<Waiter<bool>> attach = std::make_shared<Waiter<bool>>();
  // The loop's own.
  pn_link_t* link = nullptr;
  std::string partition;
};

// Proton objects are worked on from the loop thread, while the public methods run on any thread
// and reach them through Post. The exceptions are the proactor's creation and release and its
// interrupt, which Proton allows from other threads. Nothing that runs on the loop may call Await,
// as it would wait for a result that only the loop can deliver.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const ProtonApi& pn, EventHubConnection conn, AmqpOptions opts)
      : pn_(pn), conn_(std::move(conn)), opts_(std::move(opts)) {
    // A port in the connection string wins. Otherwise it is 5671 for AMQP over TLS, or 5672 for
    // plain AMQP with the emulator, in line with Connect, which sets up TLS unless conn_.emulator
    // is set.
    port_ = conn_.port != 0 ? conn_.port : (conn_.emulator ? 5672 : 5671);
    // NewToken signs this string and PutToken sends it as the token's name, so the two have to
    // stay the same.
    resource_ = "sb://" + conn_.host + "/" + conn_.entity_path;
    std::random_device rd;
    // The random part keeps the reply addresses of two clients apart, as Request builds them from
    // this name.
    container_ = "quarnel-" + std::to_string(rd()) + std::to_string(rd());
  }
  ~Session() { Stop(); }

  void Start() {
    // Has to exist before the thread that waits on it and before the first Post, which interrupts
    // it.
    pro_ = pn_.pn_proactor();
    loop_ = std::thread([this] {
      NameThisThread("eventhub-amqp");
      Loop();
    });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
        return;
      }
      // Set under the same lock Post takes: a command is either queued before this and still run
      // by the loop, or refused. None is accepted and then forgotten.
      stopping_ = true;
    }
    // The interrupt makes the loop see the flag. The proactor and the reused message may be freed
    // only after the join, because the loop uses both until it ends. A session that was never
    // started has no proactor and skips all this.
    if (pro_ != nullptr) {
      pn_.pn_proactor_interrupt(pro_);
      if (loop_.joinable()) loop_.join();
      pn_.pn_proactor_free(pro_);
      pro_ = nullptr;
      if (incoming_ != nullptr) pn_.pn_message_free(incoming_);
      incoming_ = nullptr;
    }
  }

  const std::string& Entity() const { return conn_.entity_path; }
  const std::string& Host() const { return conn_.host; }

  // Runs fn on the loop; false once the client is closed.
  bool Post(std::function<void()> fn) {
    // The lock is held across the interrupt as well: Stop must take it to set the flag before it
    // frees the proactor, so pro_ is still valid here.
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    commands_.push_back(std::move(fn));
    pn_.pn_proactor_interrupt(pro_);
    return true;
  }

  Error Closed() const { return Errorf("the Event Hubs client of {} is closed", Quote(conn_.host)); }

  template <typename T>
  Result<T> Await(const Context& ctx, const std::shared_ptr<Waiter<T>>& w, std::string_view what) {
    // The wait ends at the operation timeout or with the caller's context, whichever is first. The
    // checks after it tell the two apart, so a cancelled caller is not told that the service
    // failed to answer.
    auto [c, cancel] = ctx.WithTimeout(opts_.operation_timeout);
    std::unique_lock lock(w->mu);
    c.Wait(w->cv, lock, [&] { return w->result.has_value(); });
    cancel();
    // Looked at before the context, so a result that arrived at the last moment still counts.
    if (w->result) return *w->result;
    if (ctx.Done()) return Errorf("{}: {}", what, ctx.Err());
    return Errorf("{}: no answer from {}:{} within {} ms", what, conn_.host, port_, opts_.operation_timeout.count());
  }

  // Connects and puts the first token, unless that is done already.
  Error EnsureReady(const Context& ctx) {
    // The loop's connect looks the host's name up on the loop's own thread,
    // which nothing can interrupt: it is looked up here first, where the
    // wait ends with the caller's context, so that a resolver that does
    // not answer fails the connect instead of holding the loop. The loop
    // still connects by the name (its addresses in turn, its certificate
    // check by name).
    if (!connected_.load()) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      Result<AddrInfoPtr> found = Resolve(ctx, conn_.host, std::to_string(port_), hints);
      if (!found.ok()) {
        if (ctx.Done()) return Errorf("connecting to the event hub: {}", ctx.Err());
        return Errorf("connecting to the event hub {}: {}", Quote(conn_.host), found.error());
      }
    }
    // ready_ and on_ready_ belong to the loop, so they are looked at in a command. Callers that
    // arrive during a connect share it: with two at once, the first command calls Connect, and the
    // second finds conn_handle_ set and just adds its waiter.
    auto w = std::make_shared<Waiter<bool>>();
    if (!Post([this, w] {
          if (ready_) return w->Set(true);
          on_ready_.push_back(w);
          if (conn_handle_ == nullptr) Connect();
        })) {
      return Closed();
    }
    Result<bool> r = Await<bool>(ctx, w, "connecting to the event hub");
    return r.ok() ? Error() : r.error();
  }

  // A request to a management node ("$cbs", "$management"), answered by
  // f on the loop.
  void Request(const std::string& node, std::vector<std::pair<std::string, std::string>> props,
               std::optional<std::string> body, std::function<void(Result<Reply>)> f) {
    // f is answered here at once, so a caller is not left waiting when the connection ended
    // between EnsureReady and its command.
    if (conn_handle_ == nullptr) return f(Errorf("not connected to {}", Quote(conn_.host)));
    Node& n = nodes_[node];
    // The first request to a node opens a pair of links, one for requests and one for replies,
    // which later requests reuse until a link closes or the connection ends.
    if (n.sender == nullptr) {
      n.reply_to = node + "-reply-" + container_;
      n.sender = pn_.pn_sender(session_, (node + "-sender").c_str());
      pn_.pn_terminus_set_address(pn_.pn_link_target(n.sender), node.c_str());
      // Requests are sent settled, which is why Flush settles each delivery right after sending
      // it. The answer comes as a message and not as a delivery state.
      pn_.pn_link_set_snd_settle_mode(n.sender, PN_SND_SETTLED);
      pn_.pn_link_open(n.sender);
      n.receiver = pn_.pn_receiver(session_, (node + "-receiver").c_str());
      pn_.pn_terminus_set_address(pn_.pn_link_source(n.receiver), node.c_str());
      pn_.pn_terminus_set_address(pn_.pn_link_target(n.receiver), n.reply_to.c_str());
      pn_.pn_link_open(n.receiver);
      // Room for 16 replies. OnDelivery returns one credit for each reply it reads, so the
      // allowance does not run out.
      pn_.pn_link_flow(n.receiver, 16);
    }
    // The service is expected to return this id as the correlation id, by which OnReply finds f.
    const uint64_t id = ++next_id_;
    pn_message_t* m = pn_.pn_message();
    pn_msgid_t mid;
    mid.type = PN_ULONG;
    mid.u.as_ulong = id;
    pn_.pn_message_set_id(m, mid);
    pn_.pn_message_set_address(m, node.c_str());
    pn_.pn_message_set_reply_to(m, n.reply_to.c_str());
    pn_data_t* p = pn_.pn_message_properties(m);
    pn_.pn_data_put_map(p);
    pn_.pn_data_enter(p);
    for (auto& [k, v] : props) {
      pn_.pn_data_put_string(p, Bytes(k));
      pn_.pn_data_put_string(p, Bytes(v));
    }
    pn_.pn_data_exit(p);
    if (body) pn_.pn_data_put_string(pn_.pn_message_body(m), Bytes(*body));
    n.outgoing.push_back(m);
    // Registered before the message is sent, so the reply always finds its callback. Flush may
    // send nothing yet: a new sender has no credit, and the message then waits for the link's flow
    // event.
    n.pending[id] = std::move(f);
    Flush(n);
  }

  // Sync form for the caller's thread.
  Result<Reply> Call(const Context& ctx, const std::string& node,
                     std::vector<std::pair<std::string, std::string>> props, std::string_view what) {
    if (Error err = EnsureReady(ctx)) return err;
    auto w = std::make_shared<Waiter<Reply>>();
    if (!Post([this, node, props = std::move(props), w]() mutable {
          // Read when the command runs, not when it is posted, so a token renewed in between is
          // the one that is sent. The lock is needed because Scrub reads token_ on other threads.
          std::string token;
          {
            std::lock_guard lock(mu_);
            token = token_;
          }
          props.emplace_back("security_token", token);
          Request(node, std::move(props), std::nullopt, [w](Result<Reply> r) { w->Set(std::move(r)); });
        })) {
      return Closed();
    }
    return Await<Reply>(ctx, w, what);
  }

  // Opens a receiver link; st gets its events.
  Error Attach(const Context& ctx, const std::shared_ptr<LinkState>& st, const std::string& address,
               const std::string& filter, std::optional<int64_t> owner_level, int credit) {
    if (Error err = EnsureReady(ctx)) return err;
    if (!Post([this, st, address, filter, owner_level, credit] {
          // The connection may have ended after EnsureReady returned. session_ is then null, and
          // no link can be made on it.
          if (!ready_) {
            return st->attach->Set(Errorf("attaching to partition {}: not connected", Quote(st->partition)));
          }
          // The counter makes the name new for every attach, so attaching again to a partition
          // does not clash with an earlier link that the peer has not let go of yet.
          pn_link_t* l = pn_.pn_receiver(session_,
                                         ("receiver-" + st->partition + "-" + std::to_string(++next_id_)).c_str());
          pn_terminus_t* src = pn_.pn_link_source(l);
          pn_.pn_terminus_set_address(src, address.c_str());
          pn_data_t* f = pn_.pn_terminus_filter(src);
          // Builds a map with one entry: the filter's symbol, and under it a described value made
          // of the same symbol and the selector text. The two enters, for the map and for the
          // described value, need the two exits below.
          pn_.pn_data_put_map(f);
          pn_.pn_data_enter(f);
          pn_.pn_data_put_symbol(f, Bytes(kSelectorFilter));
          pn_.pn_data_put_described(f);
          pn_.pn_data_enter(f);
          pn_.pn_data_put_symbol(f, Bytes(kSelectorFilter));
          pn_.pn_data_put_string(f, Bytes(filter));
          pn_.pn_data_exit(f);
          pn_.pn_data_exit(f);
          // The property is left out when there is no owner level, which asks for a receiver that
          // is not exclusive. Level 0 is still sent, as the test is on the optional and not on its
          // value.
          if (owner_level) {
            pn_data_t* props = pn_.pn_link_properties(l);
            pn_.pn_data_put_map(props);
            pn_.pn_data_enter(props);
            pn_.pn_data_put_symbol(props, Bytes(kEpochProperty));
            pn_.pn_data_put_long(props, *owner_level);
            pn_.pn_data_exit(props);
          }
          pn_.pn_terminus_set_address(pn_.pn_link_target(l), container_.c_str());
          pn_.pn_link_set_rcv_settle_mode(l, PN_RCV_FIRST);
          pn_.pn_link_open(l);
          // Without prefetch no credit is given here, and the peer sends nothing until Receive
          // asks for events.
          if (credit > 0) pn_.pn_link_flow(l, credit);
          st->link = l;
          // Entered in the same command that opens the link, so the peer's answer, handled later
          // on this thread, finds its state.
          links_[l] = st;
        })) {
      return Closed();
    }
    Result<bool> r = Await<bool>(ctx, st->attach, "attaching to partition " + Quote(st->partition));
    // The wait may have timed out with the link still open. It is closed so that a late attach
    // does not go on filling a queue nobody reads.
    if (!r.ok()) {
      Detach(st);
      return r.error();
    }
    return {};
  }

  // Returns before the link is closed. If the session has stopped, the command is refused, and
  // FailAll has ended the link or is about to.
  void Detach(const std::shared_ptr<LinkState>& st) {
    Post([this, st] {
      // The link may have ended in the meantime: EndLink then has cleared st->link and the map no
      // longer holds it, so nothing is closed twice.
      auto it = links_.find(st->link);
      if (it != links_.end() && it->second == st) {
        pn_.pn_link_close(st->link);
        links_.erase(it);
      }
      st->link = nullptr;
    });
  }

  // More credit for st's link: n more, or (want > 0) up to want in all.
  void Credit(const std::shared_ptr<LinkState>& st, int n, int want) {
    Post([this, st, n, want] {
      auto it = links_.find(st->link);
      if (it == links_.end() || it->second != st) return;
      int add = n;
      if (want > 0) {
        // Events that wait in the queue count as delivered credit. With want 100, 30 credits open
        // and 20 events queued, 50 are added; with want 10 the sum is negative and nothing is
        // sent. Credit already given is not taken back.
        size_t queued;
        {
          std::lock_guard lock(st->mu);
          queued = st->queue.size();
        }
        add = want - pn_.pn_link_credit(st->link) - static_cast<int>(queued);
      }
      if (add > 0) pn_.pn_link_flow(st->link, add);
    });
  }

  // Removes every secret from a text that came from the peer.
  std::string Scrub(std::string text) const {
    // Takes mu_, which is not recursive, so it must not be called with that lock held. Error texts
    // built on the loop and on callers' threads both come through here.
    std::vector<std::string> secrets{conn_.key, conn_.signature};
    {
      std::lock_guard lock(mu_);
      secrets.push_back(token_);
      AddSignatureOf(token_, secrets);
    }
    return ClearSecrets(std::move(text), secrets);
  }

 private:
  struct Node {
    pn_link_t* sender = nullptr;
    pn_link_t* receiver = nullptr;
    std::string reply_to;
    std::deque<pn_message_t*> outgoing;
    std::map<uint64_t, std::function<void(Result<Reply>)>> pending;
  };

  std::string NewToken() {
    // A signature given in the connection string is itself the token. It cannot be renewed from
    // here, so PutToken sets no renewal timer for it.
    if (!conn_.signature.empty()) return conn_.signature;
    // The expiry is wall-clock time in whole seconds since the epoch, as the service compares it
    // with its own clock. A lifetime of one hour adds 3600.
    const auto expiry = std::chrono::system_clock::now() + opts_.token_lifetime;
    return SasToken(resource_, conn_.key_name, conn_.key,
                    std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count());
  }

  void Connect() {
    // Says that a connect has begun, not that it succeeded. It spares later callers the name
    // lookup in EnsureReady; FailAll sets it back.
    connected_ = true;
    conn_handle_ = pn_.pn_connection();
    pn_.pn_connection_set_container(conn_handle_, container_.c_str());
    pn_.pn_connection_set_hostname(conn_handle_, conn_.host.c_str());
    pn_transport_t* t = pn_.pn_transport();
    // In milliseconds: a peer that is silent for two minutes loses the connection, so a dead
    // network path is noticed.
    pn_.pn_transport_set_idle_timeout(t, 120000);
    pn_.pn_transport_set_max_frame(t, kFrameBeforeOpen);
    open_bound_ = false;
    // No credentials pass through SASL. Access is granted by the token that PutToken sends once
    // the connection is open.
    pn_.pn_sasl_allowed_mechs(pn_.pn_sasl(t), "ANONYMOUS");
    if (!conn_.emulator) {
      pn_ssl_domain_t* d = pn_.pn_ssl_domain(PN_SSL_MODE_CLIENT);
      if (!opts_.ca_file.empty()) pn_.pn_ssl_domain_set_trusted_ca_db(d, opts_.ca_file.c_str());
      // The certificate must be valid and match the host name set on the connection above.
      pn_.pn_ssl_domain_set_peer_authentication(d, PN_SSL_VERIFY_PEER_NAME, nullptr);
      pn_.pn_ssl_init(pn_.pn_ssl(t), d, nullptr);
      pn_.pn_ssl_domain_free(d);
    }
    pn_.pn_connection_open(conn_handle_);
    session_ = pn_.pn_session(conn_handle_);
    pn_.pn_session_open(session_);
    char addr[512];
    pn_.pn_proactor_addr(addr, sizeof addr, conn_.host.c_str(), std::to_string(port_).c_str());
    // Otherwise the end of the previous connection would be given as the reason when this one
    // fails.
    close_reason_.clear();
    any_connection_ = true;
    // From here on the proactor owns the connection and the transport, which is why no code here
    // frees them and FailAll just drops the pointers.
    pn_.pn_proactor_connect2(pro_, conn_handle_, t, addr);
  }

  // Runs once when the peer has opened the connection and again at each renewal. The first success
  // makes the session ready, while a renewal leaves ready_ and the links as they are.
  void PutToken(bool first) {
    std::string token = NewToken();
    {
      std::lock_guard lock(mu_);
      token_ = token;
    }
    Request("$cbs", {{"operation", "put-token"}, {"type", "servicebus.windows.net:sastoken"}, {"name", resource_}},
            token, [this, first](Result<Reply> r) {
              Error err = r.ok() ? Error() : r.error();
              // The description comes from the peer and might repeat the token, so it is scrubbed
              // before it goes into an error.
              if (r.ok() && r->status != 200 && r->status != 202) {
                err = Errorf("the event hub {} refused the access token (key name {}): status {}: {}",
                             Quote(conn_.host + "/" + conn_.entity_path), Quote(conn_.key_name), r->status,
                             Scrub(r->description));
              }
              if (err) {
                const std::string why = first ? "" : "renewing the access token: ";
                // The waiters get this error directly. It is also kept in close_reason_ before the
                // close, so the attached links are told of the refused token and not just of a
                // closed connection.
                FailReady(Errorf("{}{}", why, err));
                close_reason_ = why + err.Message();
                if (conn_handle_ != nullptr) pn_.pn_connection_close(conn_handle_);
                return;
              }
              if (first) {
                ready_ = true;
                for (auto& w : on_ready_) w->Set(true);
                on_ready_.clear();
              }
              if (conn_.signature.empty()) {
                // Renews ahead of the expiry: a lifetime of 60 minutes with renew_before at 10
                // waits 50. If renew_before is the longer one the difference is negative, and the
                // floor of 100 ms keeps the timer from firing without pause.
                auto wait = opts_.token_lifetime - opts_.renew_before;
                if (wait < std::chrono::milliseconds(100)) wait = std::chrono::milliseconds(100);
                pn_.pn_proactor_set_timeout(pro_, static_cast<pn_millis_t>(wait.count()));
              }
            });
  }

  void FailReady(const Error& err) {
    for (auto& w : on_ready_) w->Set(err);
    on_ready_.clear();
  }

  void Flush(Node& n) {
    // Sends in order for as long as the peer grants credit. The rest stays queued for the next
    // flow event.
    while (!n.outgoing.empty() && pn_.pn_link_credit(n.sender) > 0) {
      pn_message_t* m = n.outgoing.front();
      n.outgoing.pop_front();
      // A null buffer makes the library allocate one of the needed size, which is freed below with
      // free. A message that cannot be encoded is dropped, and its request ends by the caller's
      // timeout.
      pn_rwbytes_t buf{0, nullptr};
      const ssize_t size = pn_.pn_message_encode2(m, &buf);
      if (size >= 0) {
        // Tags must differ among unsettled deliveries on a link; the counter that also numbers the
        // messages provides that.
        const std::string tag = std::to_string(++next_id_);
        pn_delivery_t* d = pn_.pn_delivery(n.sender, pn_.pn_dtag(tag.data(), tag.size()));
        pn_.pn_link_send(n.sender, buf.start, static_cast<size_t>(size));
        pn_.pn_link_advance(n.sender);
        pn_.pn_delivery_settle(d);
      }
      std::free(buf.start);
      pn_.pn_message_free(m);
    }
  }

  // The connection ended: everything waiting on it fails with err.
  void FailAll(const Error& err) {
    FailReady(err);
    for (auto& [name, n] : nodes_) {
      for (pn_message_t* m : n.outgoing) pn_.pn_message_free(m);
      // The callbacks run while nodes_ is being walked, so they must not add or remove a node, as
      // Request would.
      for (auto& [id, f] : n.pending) f(err);
    }
    nodes_.clear();
    for (auto& [l, st] : links_) EndLink(*st, err, false);
    links_.clear();
    // With these reset, the next EnsureReady looks up the host and connects afresh. The timer is
    // cancelled too, as the old connection's renewal has no meaning for the next.
    ready_ = false;
    conn_handle_ = nullptr;
    connected_ = false;
    session_ = nullptr;
    pn_.pn_proactor_cancel_timeout(pro_);
  }

  static void EndLink(LinkState& st, const Error& err, bool stolen) {
    st.attach->Set(err);
    std::lock_guard lock(st.mu);
    // The first error is kept as the cause. The queue is left alone, so Receive still hands out
    // events that came before the end.
    if (!st.error) {
      st.error = err;
      st.stolen = stolen;
    }
    st.link = nullptr;
    st.cv.notify_all();
  }

  // The pointer stays valid until the node is erased, since a std::map does not move its entries.
  Node* NodeOf(pn_link_t* l, bool* is_sender) {
    for (auto& [name, n] : nodes_) {
      if (n.sender == l || n.receiver == l) {
        *is_sender = n.sender == l;
        return &n;
      }
    }
    return nullptr;
  }

  void OnLinkClosed(pn_link_t* l) {
    const std::string why = ConditionText(pn_, pn_.pn_link_remote_condition(l));
    bool is_sender = false;
    // When either link of a node closes, the whole node goes: its open requests fail, unsent
    // messages are freed, and the next Request opens a new pair. The connection and the partition
    // links stay.
    if (Node* n = NodeOf(l, &is_sender)) {
      Error err = Errorf("the event hub closed its management link: {}", Scrub(why.empty() ? "no reason" : why));
      for (auto& [id, f] : n->pending) f(err);
      for (pn_message_t* m : n->outgoing) pn_.pn_message_free(m);
      pn_.pn_link_close(n->sender);
      pn_.pn_link_close(n->receiver);
      // Has to come last, as n points into the entry that is erased.
      for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (&it->second == n) {
          nodes_.erase(it);
          break;
        }
      }
      return;
    }
    auto it = links_.find(l);
    // The answer to the peer's detach. It also covers links already forgotten, such as the second
    // one of a dropped node, which are in neither map by now.
    pn_.pn_link_close(l);
    if (it == links_.end()) return;
    std::shared_ptr<LinkState> st = it->second;
    links_.erase(it);
    const char* name = pn_.pn_condition_is_set(pn_.pn_link_remote_condition(l))
                           ? pn_.pn_condition_get_name(pn_.pn_link_remote_condition(l))
                           : nullptr;
    // A steal means that another receiver took the partition over. The flag stops Receive from
    // attaching again, and the wrapped ErrOwnershipLost lets callers recognise the case.
    const bool stolen = name != nullptr && std::string_view(name) == kLinkStolen;
    const std::string text = Errorf("partition {} of {}: the event hub detached the receiver: {}", Quote(st->partition),
                                    Quote(conn_.entity_path), Scrub(why.empty() ? "no reason given" : why))
                                 .Message();
    EndLink(*st, stolen ? Error::Wrapping(text, {ErrOwnershipLost()}) : Error::New(text), stolen);
  }

  void OnDelivery(pn_delivery_t* d) {
    pn_link_t* l = pn_.pn_delivery_link(d);
    if (!pn_.pn_link_is_receiver(l)) return;
    // A long message arrives over several transfers with an event for each. Nothing is read until
    // it is complete, so the pending size taken below is that of the whole message.
    if (!pn_.pn_delivery_readable(d) || pn_.pn_delivery_partial(d)) return;
    // One buffer and one message, reused for every delivery.
    std::string& buf = recv_buf_;
    buf.resize(pn_.pn_delivery_pending(d));
    const ssize_t got = pn_.pn_link_recv(l, buf.data(), buf.size());
    // Negative results, such as the end of the stream, become an empty buffer, which is then
    // rejected like any other transfer that is no message.
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    pn_.pn_link_advance(l);
    if (incoming_ == nullptr) incoming_ = pn_.pn_message();
    pn_message_t* m = incoming_;
    pn_.pn_message_clear(m);
    // An empty transfer is no message (and the library asserts on it).
    const int rc = buf.empty() ? PN_ERR : pn_.pn_message_decode(m, buf.data(), buf.size());
    // The state says just whether the bytes decoded. A message that decodes but carries no
    // sequence number is accepted here and dropped below.
    pn_.pn_delivery_update(d, rc == 0 ? PN_ACCEPTED : PN_REJECTED);
    pn_.pn_delivery_settle(d);
    bool is_sender = false;
    if (Node* n = NodeOf(l, &is_sender)) {
      pn_.pn_link_flow(l, 1);
      if (rc == 0) OnReply(*n, m);
    } else if (auto it = links_.find(l); it != links_.end()) {
      std::optional<Event> ev;
      if (rc == 0) ev = EventOf(pn_, m);
      if (!ev) {
        // No event can be made of it (and its sequence number, unknown, must
        // not become a checkpoint); the next ones are read on.
        opts_.logger.Warn("Dropped a transfer that is not an event",
                          {{"partition", it->second->partition}, {"bytes", static_cast<int64_t>(buf.size())}});
        return;
      }
      LinkState& st = *it->second;
      // Receive takes from this queue on another thread. It is woken for every event and checks
      // for itself whether it has enough.
      std::lock_guard lock(st.mu);
      st.queue.push_back(std::move(*ev));
      st.cv.notify_all();
    }
  }

  void OnReply(Node& n, pn_message_t* m) {
    const pn_msgid_t cid = pn_.pn_message_get_correlation_id(m);
    if (cid.type != PN_ULONG) return;
    auto it = n.pending.find(cid.u.as_ulong);
    // Replies with an unknown id are ignored, such as a second answer to the same request.
    if (it == n.pending.end()) return;
    auto f = std::move(it->second);
    // Taken out before the call, so f runs at most once and may itself change the pending
    // requests.
    n.pending.erase(it);
    f(ReplyOf(pn_, m));
  }

  // True when the loop ends.
  bool Handle(pn_event_t* e) {
    switch (pn_.pn_event_type(e)) {
      case PN_PROACTOR_INTERRUPT: {
        std::deque<std::function<void()>> cmds;
        bool stopping;
        {
          // The commands are moved out and run without the lock, because some of them take mu_
          // themselves, as the one in Call does. Reading stopping_ under the same lock ensures
          // that no command is added after the last swap.
          std::lock_guard lock(mu_);
          cmds.swap(commands_);
          stopping = stopping_;
        }
        for (auto& c : cmds) c();
        // Work done outside the connection's own events: have the proactor
        // look at the connection again.
        if (conn_handle_ != nullptr) pn_.pn_connection_wake(conn_handle_);
        if (!stopping) return false;
        // Comes after the commands, so waiters they have just registered are failed as well and no
        // caller is left to run into its timeout.
        FailAll(Closed());
        // With a connection, the loop ends once the proactor is inactive
        // (every connection freed).
        pn_.pn_proactor_disconnect(pro_, nullptr);
        return !any_connection_;
      }
      case PN_PROACTOR_TIMEOUT:
        // The connection may have ended with the timeout already on its way; there is then no
        // token to renew.
        if (ready_) {
          PutToken(false);
          pn_.pn_connection_wake(conn_handle_);
        }
        return false;
      case PN_TRANSPORT:
        // During the SASL exchange the input bound is 512 bytes, while the
        // open this client writes announces kMaxFrame: the transport's one
        // setting serves both, so the open is produced here, under the
        // announced value. Once the exchange succeeded the bound is
        // kMaxFrame: the peer may follow its open with a frame of that size
        // in the same read, before the open's event.
        if (!open_bound_ && pn_.pn_event_connection(e) == conn_handle_) {
          pn_transport_t* t = pn_.pn_event_transport(e);
          pn_.pn_transport_set_max_frame(t, kMaxFrame);
          (void)pn_.pn_transport_pending(t);
          open_bound_ = pn_.pn_sasl_outcome(pn_.pn_sasl(t)) == PN_SASL_OK;
          if (!open_bound_) pn_.pn_transport_set_max_frame(t, kFrameBeforeOpen);
        }
        return false;
      case PN_CONNECTION_REMOTE_OPEN:
        // A former connection can still report events while it winds down. Those are ignored, here
        // and in the other connection events, by comparing with the current handle.
        if (pn_.pn_event_connection(e) == conn_handle_) {
          open_bound_ = true;
          pn_.pn_transport_set_max_frame(pn_.pn_event_transport(e), kMaxFrame);
          PutToken(true);
        }
        return false;
      case PN_CONNECTION_REMOTE_CLOSE: {
        pn_connection_t* c = pn_.pn_event_connection(e);
        // A reason noted earlier, such as a refused token, says more than the peer's answer to our
        // own close and is kept.
        if (c == conn_handle_ && close_reason_.empty()) {
          close_reason_ = ConditionText(pn_, pn_.pn_connection_remote_condition(c));
          if (close_reason_.empty()) close_reason_ = "the event hub closed the connection";
        }
        pn_.pn_connection_close(c);
        return false;
      }
      case PN_LINK_REMOTE_OPEN: {
        pn_link_t* l = pn_.pn_event_link(e);
        auto it = links_.find(l);
        // The service answers a refused attach with an empty source, then detaches.
        if (it != links_.end() && pn_.pn_terminus_get_address(pn_.pn_link_remote_source(l)) != nullptr) {
          // After a refused attach the waiter stays unset here; the detach that follows gives it
          // the error through EndLink.
          it->second->attach->Set(true);
        }
        return false;
      }
      case PN_LINK_REMOTE_CLOSE:
      case PN_LINK_REMOTE_DETACH: OnLinkClosed(pn_.pn_event_link(e)); return false;
      case PN_LINK_FLOW: {
        bool is_sender = false;
        // Credit has arrived for a request link, so messages queued before it can go out, the
        // first token put among them.
        if (Node* n = NodeOf(pn_.pn_event_link(e), &is_sender); n != nullptr && is_sender) Flush(*n);
        return false;
      }
      case PN_DELIVERY: OnDelivery(pn_.pn_event_delivery(e)); return false;
      case PN_TRANSPORT_CLOSED: {
        pn_connection_t* c = pn_.pn_event_connection(e);
        if (c != nullptr && c == conn_handle_) {
          // The reason is taken from the most telling source there is: one noted in close_reason_,
          // then the transport's condition, then a fixed text.
          std::string why = close_reason_;
          if (why.empty()) {
            pn_condition_t* cond = pn_.pn_transport_condition(pn_.pn_event_transport(e));
            why = ConditionText(pn_, cond);
            const char* name = pn_.pn_condition_is_set(cond) ? pn_.pn_condition_get_name(cond) : nullptr;
            if (name != nullptr && std::string_view(name) == kFramingError) {
              // open_bound_ tells which of the two limits applied when the connection broke off,
              // so the message names the right one.
              why += open_bound_
                         ? Errorf(" (frames are limited to the {} bytes this client announced)", kMaxFrame).Message()
                         : Errorf(" (frames are limited to {} bytes before the open exchange)", kFrameBeforeOpen)
                               .Message();
            }
          }
          if (why.empty()) why = "connection closed";
          FailAll(Errorf("connection to {}:{}: {}", conn_.host, port_, Scrub(why)));
        }
        return false;
      }
      case PN_PROACTOR_INACTIVE: {
        // The last connection is gone. While stopping this ends the loop; otherwise the proactor
        // stays for the next Connect.
        any_connection_ = false;
        std::lock_guard lock(mu_);
        return stopping_;
      }
      default: return false;
    }
  }

  void Loop() {
    bool done = false;
    while (!done) {
      pn_event_batch_t* b = pn_.pn_proactor_wait(pro_);
      while (pn_event_t* e = pn_.pn_event_batch_next(b)) {
        // Sets the flag and never clears it, so a later event of the batch cannot undo the end.
        // The batch is still read to its end and given back with pn_proactor_done before the loop
        // leaves.
        if (Handle(e)) done = true;
      }
      pn_.pn_proactor_done(pro_, b);
    }
  }

  const ProtonApi& pn_;
  const EventHubConnection conn_;
  const AmqpOptions opts_;
  int port_ = 0;
  std::string resource_;
  std::string container_;
  pn_proactor_t* pro_ = nullptr;
  std::thread loop_;

  mutable std::mutex mu_;  // the three below
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  std::string token_;

  // The loop's own.
  pn_connection_t* conn_handle_ = nullptr;
  std::atomic<bool> connected_ = false;  // conn_handle_ is set, for the callers' threads
  pn_session_t* session_ = nullptr;
  // True from the first accepted token until FailAll.
  bool ready_ = false;
  bool open_bound_ = false;  // the SASL exchange is over: frames up to kMaxFrame
  // Unlike conn_handle_, stays set after FailAll until the proactor reports that it is inactive,
  // which is what the loop has to wait for when stopping.
  bool any_connection_ = false;
  std::string close_reason_;
  std::vector<std::shared_ptr<Waiter<bool>>> on_ready_;
  std::map<std::string, Node> nodes_;
  std::map<pn_link_t*, std::shared_ptr<LinkState>> links_;
  // Numbers requests, delivery tags and receiver links alike. It is never reset, not even by a new
  // connection.
  uint64_t next_id_ = 0;
  pn_message_t* incoming_ = nullptr;
  std::string recv_buf_;
};

// Doubles the quotes inside the text, as selectors require: it's becomes 'it''s'. An offset
// containing a quote therefore cannot end the literal early.
std::string QuoteSelector(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Hands out the events of one partition and attaches again after a detach. Its fields have no
// lock, so calls on one object must not overlap.
class AmqpPartition final : public PartitionClient {
 public:
  AmqpPartition(std::shared_ptr<Session> s, std::string partition, std::string address, StartPosition start,
                int prefetch)
      : s_(std::move(s)),
        partition_(std::move(partition)),
        address_(std::move(address)),
        start_(std::move(start)),
        prefetch_(prefetch) {}
  ~AmqpPartition() override { (void)Close(Context::Background()); }

  Error Attach(const Context& ctx) {
    auto st = std::make_shared<LinkState>();
    st->partition = partition_;
    StartPosition from = start_;
    // If the last event handed out was number 41, the new link starts after 41. StartFilter puts a
    // sequence number before an offset, so this overrides the original start.
    if (last_) from.after_sequence_number = last_;  // attached again: after the last event handed out
    if (Error err = s_->Attach(ctx, st, address_, StartFilter(from), from.owner_level, prefetch_ > 0 ? prefetch_ : 0)) {
      return err;
    }
    // Stored only on success: after a failed attach st_ is still empty, and the next Receive tries
    // again.
    st_ = std::move(st);
    return {};
  }

  Result<std::vector<Event>> Receive(const Context& ctx, int max) override {
    if (closed_) return Errorf("partition {}: the receiver is closed", Quote(partition_));
    if (!st_) {
      if (Error err = Attach(ctx)) return err;
    }
    // This copy keeps the state and its mutex alive when st_ is reset below with the lock held.
    std::shared_ptr<LinkState> st = st_;
    // Without prefetch the credit is topped up to max for this call, taking into account what
    // earlier calls left open.
    if (prefetch_ <= 0) s_->Credit(st, 0, max);
    std::vector<Event> out;
    Error err;
    {
      std::unique_lock lock(st->mu);
      // Waits for max events, the end of the link or the end of the context, and then takes what
      // is there. With max 10 and 3 events queued at the context's end, 3 are returned; with none,
      // an empty list and no error.
      ctx.Wait(st->cv, lock, [&] { return static_cast<int>(st->queue.size()) >= max || st->error; });
      while (!st->queue.empty() && static_cast<int>(out.size()) < max) {
        out.push_back(std::move(st->queue.front()));
        st->queue.pop_front();
      }
      // The error is held back until the queue is empty: events that came before the detach are
      // returned first, and the next call reports the end.
      if (out.empty() && st->error) {
        err = st->error;
        // A detach other than a steal: the next receive attaches again.
        if (!st->stolen) st_.reset();
      }
    }
    if (err) return err;
    if (!out.empty()) {
      // Moves on with what is handed out, not with what was received, so events still in the queue
      // are not skipped on a new attach.
      last_ = out.back().sequence_number;
      // With prefetch, credit comes back as events are taken: after 7 events, 7 more may be sent.
      // The queue therefore does not outgrow the prefetch count.
      if (prefetch_ > 0) s_->Credit(st, static_cast<int>(out.size()), 0);
    }
    return out;
  }

  Error Close(const Context&) override {
    if (closed_) return {};
    // Set first, and makes further calls do nothing. The destructor calls Close too, so an
    // explicit close before it is fine.
    closed_ = true;
    if (st_) s_->Detach(st_);
    st_.reset();
    return {};
  }

 private:
  std::shared_ptr<Session> s_;
  std::string partition_;
  std::string address_;
  StartPosition start_;
  int prefetch_;
  std::shared_ptr<LinkState> st_;
  std::optional<int64_t> last_;
  bool closed_ = false;
};

class AmqpHub final : public HubClient {
 public:
  AmqpHub(std::shared_ptr<Session> s, std::string group, int prefetch)
      : s_(std::move(s)), group_(std::move(group)), prefetch_(prefetch) {}
  // Partition clients share the session and may outlive the hub. Once it has stopped, their posts
  // are refused and their links have ended with an error.
  ~AmqpHub() override { s_->Stop(); }

  Result<HubProperties> GetProperties(const Context& ctx) override {
    Result<Reply> r = s_->Call(ctx, "$management",
                               {{"operation", "READ"}, {"name", s_->Entity()}, {"type", "com.microsoft:eventhub"}},
                               "reading the event hub's properties");
    if (!r.ok()) return r.error();
    // A reply that arrived is not yet a success: the service reports a refusal in the status, so
    // it is checked before the body is read.
    if (Error err = Check(*r, "the event hub's properties")) return err;
    return HubPropertiesOf(*r, s_->Entity());
  }

  Result<std::string> GetPartitionHubName(const Context& ctx, const std::string& partition) override {
    const std::string what = "the properties of partition " + Quote(partition);
    Result<Reply> r = s_->Call(
        ctx, "$management",
        {{"operation", "READ"}, {"name", s_->Entity()}, {"type", "com.microsoft:partition"}, {"partition", partition}},
        "reading " + what);
    if (!r.ok()) return r.error();
    if (Error err = Check(*r, what)) return err;
    return PartitionHubNameOf(*r, s_->Entity(), partition);
  }

  Result<std::unique_ptr<PartitionClient>> NewPartitionClient(const Context& ctx, const std::string& partition,
                                                              const StartPosition& start) override {
    // For hub "h", group "g" and partition "0" this is h/ConsumerGroups/g/Partitions/0.
    const std::string address = s_->Entity() + "/ConsumerGroups/" + group_ + "/Partitions/" + partition;
    auto p = std::make_unique<AmqpPartition>(s_, partition, address, start, prefetch_);
    // Attaches right away, so a refusal is reported here and not at the first Receive.
    if (Error err = p->Attach(ctx)) return err;
    return std::unique_ptr<PartitionClient>(std::move(p));
  }

  Error Close(const Context&) override {
    s_->Stop();
    return {};
  }

 private:
  Error Check(const Reply& r, const std::string& what) const {
    if (r.status == 200) return {};
    return Errorf("reading {} of event hub {}: status {}: {}", what, Quote(s_->Entity()), r.status,
                  s_->Scrub(r.description.empty() ? "no description" : r.description));
  }

  std::shared_ptr<Session> s_;
  std::string group_;
  int prefetch_;
};

}  // namespace

namespace {

Error Malformed(const std::string& what, const std::string& entity) {
  return Errorf("reading {} of event hub {}: the reply is not of the expected form", what, Quote(entity));
}

}  // namespace

Result<HubProperties> HubPropertiesOf(const ManagementReply& r, const std::string& entity) {
  const std::string what = "the event hub's properties";
  if (r.body.kind() != Plain::Kind::Map) return Malformed(what, entity);
  const Plain::Map& m = r.body.AsMap();
  HubProperties p;
  // The name is optional and is left as it is when missing, while the list of partitions is
  // required.
  if (auto it = m.find("name"); it != m.end() && it->second.kind() == Plain::Kind::String)
    p.name = it->second.AsString();
  auto ids = m.find("partition_ids");
  if (ids == m.end() || ids->second.kind() != Plain::Kind::List) return Malformed(what, entity);
  for (const Plain& id : ids->second.AsList()) {
    // One id of another type refuses the whole reply, as a partition left out silently would never
    // be read. An empty list is accepted.
    if (id.kind() != Plain::Kind::String) return Malformed(what, entity);
    p.partition_ids.push_back(id.AsString());
  }
  return p;
}

Result<std::string> PartitionHubNameOf(const ManagementReply& r, const std::string& entity,
                                       const std::string& partition) {
  const std::string what = "the properties of partition " + Quote(partition);
  if (r.body.kind() != Plain::Kind::Map) return Malformed(what, entity);
  const Plain::Map& m = r.body.AsMap();
  auto it = m.find("name");
  // Unlike the name in HubPropertiesOf, this one is required, being the whole result.
  if (it == m.end() || it->second.kind() != Plain::Kind::String) return Malformed(what, entity);
  return it->second.AsString();
}

Result<ManagementReply> DecodeManagementReply(std::string_view message) {
  return Decoded(message, [](const ProtonApi& pn, pn_message_t* m) { return ReplyOf(pn, m); });
}

Result<Event> DecodeEvent(std::string_view message) {
  Result<std::optional<Event>> r = Decoded(message,
                                           [](const ProtonApi& pn, pn_message_t* m) { return EventOf(pn, m); });
  if (!r.ok()) return r.error();
  // Two layers: the Result says whether the bytes decoded, the optional inside whether the message
  // was an event.
  if (!*r) return Error::New("an AMQP message without a sequence number: no event");
  return std::move(**r);
}

std::string StartFilter(const StartPosition& start) {
  // A sequence number comes before an offset. Both comparisons exclude the given position: 41
  // gives x-opt-sequence-number > '41', so the first event is a later one. With neither set,
  // reading starts at the events that arrive from now on.
  if (start.after_sequence_number) {
    return "amqp.annotation.x-opt-sequence-number > " + QuoteSelector(std::to_string(*start.after_sequence_number));
  }
  if (!start.offset.empty()) return "amqp.annotation.x-opt-offset > " + QuoteSelector(start.offset);
  return "amqp.annotation.x-opt-offset > '@latest'";
}

Result<std::unique_ptr<HubClient>> NewAmqpHubClient(const EventHubConnection& conn, const std::string& consumer_group,
                                                    int prefetch, AmqpOptions opts) {
  // The libraries are loaded before the session is made, so a failure is returned here, with no
  // thread started. Nothing is connected yet; that happens on the first call that needs it.
  Result<const ProtonApi*> pn = LoadProton();
  if (!pn.ok()) return pn.error();
  if (Error err = LoadSigning()) return err;
  if (conn.entity_path.empty()) {
    return Errorf("the connection string names no event hub (EntityPath) for namespace {}", Quote(conn.host));
  }
  // 0 means the default. A negative count is passed on and turns prefetch off, with credit then
  // given by each Receive.
  if (prefetch == 0) prefetch = opts.default_prefetch;
  auto s = std::make_shared<Session>(**pn, conn, std::move(opts));
  s->Start();
  return std::unique_ptr<HubClient>(
      std::make_unique<AmqpHub>(std::move(s), consumer_group.empty() ? "$Default" : consumer_group, prefetch));
}

HubClientFactory AmqpHubClients(AmqpOptions opts) {
  return [opts](const Context&, const Config& cfg, const Logger& logger) -> Result<std::unique_ptr<HubClient>> {
    Result<EventHubConnection> conn = ParseEventHubConnection(std::string(cfg.connection));
    if (!conn.ok()) return conn.error();
    // Copied for every client, so the logger set here does not reach the options the factory
    // keeps.
    AmqpOptions o = opts;
    o.logger = logger;
    return NewAmqpHubClient(*conn, cfg.group, cfg.prefetch_count, std::move(o));
  };
}

}  // namespace quarnel::azureeventhubreceiver
