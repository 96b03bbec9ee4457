/*
 * Runs an AMQP 1.0 event hub on loopback over Qpid Proton's proactor, with one thread handling the
 * traffic and the public methods called from test threads. A client connects, puts a signed token
 * through "$cbs", may ask "$management" about the hub, then attaches receivers to partitions, to
 * which stored events are sent as far as their credit allows. Test threads reach the loop in two
 * ways: fields of the shared state under its mutex, and functions queued by Post, which interrupts
 * the proactor so that the loop runs them. Proton objects and the maps keyed by them belong to the
 * loop thread alone once it runs. The destructor therefore stops and joins the loop before it
 * frees anything.
 */
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/listener.h>
#include <proton/message.h>
#include <proton/proactor.h>
#include <proton/sasl.h>
#include <proton/sasl_plugin.h>
#include <proton/session.h>
#include <proton/ssl.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include "internal/base/query_escape.h"
#include "internal/base/testing/ports.h"

namespace quarnel::azureeventhubreceiver::testing {

namespace {

// Copies the bytes out; an absent value (null start) becomes the empty string, so callers can't
// tell it from a present empty one.
std::string Str(pn_bytes_t b) { return b.start == nullptr ? std::string() : std::string(b.start, b.size); }
// The result points into s and is good only while s lives. Many calls below pass a temporary,
// which lasts just to the end of that one statement, so don't store the result in a variable
// first.
pn_bytes_t Bytes(const std::string& s) {
  pn_bytes_t b;
  b.size = s.size();
  b.start = s.data();
  return b;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// HMAC-SHA256 of data in base64, with the key string's own bytes as the key: it is not
// base64-decoded first.
std::string Sign(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &n);
  // EVP_EncodeBlock also writes a closing NUL, so the buffer has one byte more than the text: for
  // the 32 bytes of SHA-256 that is 4 * 11 + 1 = 45, cut to the 44 it returns.
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(n));
  b64.resize(static_cast<size_t>(m));
  return b64;
}

// The string entries of a message section that is a map.
std::map<std::string, std::string> StringMap(pn_data_t* d) {
  std::map<std::string, std::string> out;
  pn_data_rewind(d);
  // A section that is absent or not a map yields an empty result, which the callers read as "no
  // such property".
  if (!pn_data_next(d) || pn_data_type(d) != PN_MAP) return out;
  // pn_data_get_map counts keys and values together, so a map of three entries says 6.
  const size_t n = pn_data_get_map(d) / 2;
  pn_data_enter(d);
  for (size_t i = 0; i < n; ++i) {
    pn_data_next(d);
    std::string k = pn_data_type(d) == PN_SYMBOL ? Str(pn_data_get_symbol(d)) : Str(pn_data_get_string(d));
    pn_data_next(d);
    // Values of other types are dropped, not converted, so a key missing from the result may have
    // been sent with another type. The security_token check in on_request relies on this.
    if (pn_data_type(d) == PN_STRING) out[k] = Str(pn_data_get_string(d));
  }
  pn_data_exit(d);
  return out;
}

// The "com.microsoft:epoch" of a link's attach properties.
std::optional<int64_t> EpochOf(pn_link_t* l) {
  pn_data_t* d = pn_link_remote_properties(l);  // null when the attach had none
  if (d == nullptr) return std::nullopt;
  pn_data_rewind(d);
  if (!pn_data_next(d) || pn_data_type(d) != PN_MAP) return std::nullopt;
  const size_t n = pn_data_get_map(d) / 2;
  pn_data_enter(d);
  std::optional<int64_t> out;
  for (size_t i = 0; i < n; ++i) {
    pn_data_next(d);
    const bool epoch = pn_data_type(d) == PN_SYMBOL && Str(pn_data_get_symbol(d)) == "com.microsoft:epoch";
    pn_data_next(d);
    // Just an AMQP long counts; an epoch sent in another integer type leaves the receiver without
    // one.
    if (epoch && pn_data_type(d) == PN_LONG) out = pn_data_get_long(d);
  }
  pn_data_exit(d);
  return out;
}

// The selector filter of a source, or "".
std::string SelectorOf(pn_terminus_t* src) {
  pn_data_t* f = pn_terminus_filter(src);
  pn_data_rewind(f);
  if (!pn_data_next(f) || pn_data_type(f) != PN_MAP) return "";
  const size_t n = pn_data_get_map(f) / 2;
  std::string out;
  pn_data_enter(f);
  for (size_t i = 0; i < n; ++i) {
    pn_data_next(f);
    const std::string key = Str(pn_data_get_symbol(f));
    pn_data_next(f);
    // The filter is a described value: entering it gives the descriptor first, then the selector
    // text. Both the map key and the descriptor must carry the filter's name, otherwise the
    // selector is taken as missing and on_link_open refuses the link as a bad filter.
    if (key == "apache.org:selector-filter:string" && pn_data_type(f) == PN_DESCRIBED) {
      pn_data_enter(f);
      pn_data_next(f);
      const std::string descriptor = Str(pn_data_get_symbol(f));
      pn_data_next(f);
      if (descriptor == key && pn_data_type(f) == PN_STRING) out = Str(pn_data_get_string(f));
      pn_data_exit(f);
    }
  }
  pn_data_exit(f);
  return out;
}

// The server side of SASL as the service offers it: ANONYMOUS, and MSSBCBS
// (the claims come later through "$cbs"), both taken without a challenge.
const char* kMechanisms = "MSSBCBS ANONYMOUS";
const pnx_sasl_implementation kServiceSasl = {
    .free = [](pn_transport_t*) {},
    .list_mechanisms = [](pn_transport_t*) { return kMechanisms; },
    .init_server =
        [](pn_transport_t* t) {
          pnx_sasl_set_desired_state(t, SASL_POSTED_MECHANISMS);
          return true;
        },
    .init_client = [](pn_transport_t*) { return false; },
    .prepare_write = [](pn_transport_t*) {},
    .process_init =
        [](pn_transport_t* t, const char*, const pn_bytes_t*) {
          // Succeeds whatever mechanism the client picked and whatever it sent with it. Access is
          // decided later, by the token put to "$cbs", which enters the connection in
          // State::authorized.
          pnx_sasl_set_succeeded(t, "anonymous", nullptr);
          pnx_sasl_set_desired_state(t, SASL_POSTED_OUTCOME);
        },
    .process_response = [](pn_transport_t* t, const pn_bytes_t*) { pnx_sasl_set_failed(t); },
    .process_mechanisms = [](pn_transport_t*, const char*) { return false; },
    .process_challenge = [](pn_transport_t*, const pn_bytes_t*) {},
    .process_outcome = [](pn_transport_t*, const pn_bytes_t*) {},
    .can_encrypt = [](pn_transport_t*) { return false; },
    .max_encrypt_size = [](pn_transport_t*) -> ssize_t { return 0; },
    .encode = [](pn_transport_t*, pn_bytes_t, pn_bytes_t*) -> ssize_t { return 0; },
    .decode = [](pn_transport_t*, pn_bytes_t, pn_bytes_t*) -> ssize_t { return 0; },
};

// Encodes m and sends it as one settled delivery, so no answer from the peer is awaited. The
// caller keeps m and frees it. It must run on the loop thread, as it touches the link.
void SendMessage(pn_link_t* l, pn_message_t* m) {
  // With a null start pn_message_encode2 allocates the buffer itself, hence the free at the end.
  pn_rwbytes_t buf{0, nullptr};
  const ssize_t size = pn_message_encode2(m, &buf);
  // One counter for all links, which keeps tags distinct on each of them.
  static uint64_t tag = 0;
  const std::string t = std::to_string(++tag);
  pn_delivery_t* d = pn_delivery(l, pn_dtag(t.data(), t.size()));
  pn_link_send(l, buf.start, static_cast<size_t>(size));
  pn_link_advance(l);
  pn_delivery_settle(d);
  std::free(buf.start);
}

// One stored entry of a partition. Its index in the partition's vector serves as its sequence
// number, and ten times the index as its offset, so entries must be appended and never removed or
// reordered.
struct Event {
  std::string body;
  std::map<std::string, std::string> properties;
  bool raw = false;  // body: the transfer's bytes as they are, no message
};

// What the loop knows of one attached partition link. It is kept by value in partition_links and
// goes when the link is closed from either side or its connection ends.
struct Receiver {
  std::string partition;
  std::string group;
  std::optional<int64_t> epoch;  // its "com.microsoft:epoch" attach property
  // Index of the next event to send, set from the selector at the attach and moved on by pump.
  size_t next = 0;
  int detach_after = -1;  // events still to send before the detach; -1: none
  std::string condition, description;
};

}  // namespace

// Everything the test threads and the loop share, plus the loop's own bookkeeping. The split
// matters: the fields from commands to receivers are read or written by both sides and need mu,
// while the maps after them are used without a lock because one thread handles them.
struct FakeEventHubs::State {
  pn_proactor_t* pro = nullptr;
  pn_listener_t* listener = nullptr;

  // Not recursive: code that holds it must not call Post or an accessor such as Receivers, which
  // lock it again.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> commands;
  bool stopping = false;
  bool listening = false;
  // By partition. A key here is what makes a partition exist for on_link_open, even when its list
  // is empty.
  std::map<std::string, std::vector<Event>> events;
  std::map<std::string, std::vector<std::string>> filters;
  std::map<std::string, std::pair<int, std::string>> pending_detach;  // partition -> n, condition
  std::map<std::string, std::string> pending_description;
  int tokens_accepted = 0;
  // By partition, the highest credit seen when a flow arrived, taken before any sending used it
  // up.
  std::map<std::string, int> max_credit;
  std::vector<std::string> refusals;
  // Partition links now attached. Each place that erases from partition_links has to lower it too,
  // pump doing so on behalf of its callers.
  int receivers = 0;

  // The loop's own.
  std::map<pn_link_t*, Receiver> partition_links;
  std::map<std::pair<pn_connection_t*, std::string>, pn_link_t*> reply_links;  // by their target
  std::map<std::pair<pn_connection_t*, std::string>, pn_link_t*> node_links;   // by their source
  // Connections that put a valid token. The grant lasts as long as the connection: the expiry is
  // checked once, when the token arrives.
  std::set<pn_connection_t*> authorized;
  std::set<pn_connection_t*> connections;
  // Requests read, each with the link it came on, not answered yet.
  std::map<pn_connection_t*, std::vector<std::pair<pn_link_t*, pn_message_t*>>> requests;
};

FakeEventHubs::FakeEventHubs(FakeEventHubsOptions opts) : opts_(std::move(opts)), state_(std::make_unique<State>()) {
  // Indexing creates the empty lists, without which an attach to a partition with no events yet
  // would be refused as not found.
  for (auto& p : opts_.partitions) state_->events[p];
  port_ = nettest::FreeLoopbackPort();
  state_->pro = pn_proactor();
  state_->listener = pn_listener();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  pn_proactor_listen(state_->pro, state_->listener, addr.c_str(), 16);
  loop_ = std::thread([this] { Loop(); });
  std::unique_lock lock(state_->mu);
  // The loop sets listening on PN_LISTENER_OPEN, so when the constructor returns a client can
  // connect at once. The predicate also covers an event that came before this wait began.
  if (!state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->listening; })) {
    throw std::runtime_error("fake event hubs: not listening on " + addr);
  }
}

FakeEventHubs::~FakeEventHubs() {
  {
    // Set before the interrupt, so that the loop sees it when it handles that interrupt. The join
    // then ends its use of the state, and only afterwards are the unanswered requests freed and
    // the proactor with them.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  pn_proactor_interrupt(state_->pro);
  loop_.join();
  for (auto& [c, list] : state_->requests) {
    for (auto& r : list) pn_message_free(r.second);
  }
  pn_proactor_free(state_->pro);
}

// An empty key stands for the service's own. With any other key the client signs tokens that
// check_token refuses as InvalidSignature, which then shows in Refusals.
std::string FakeEventHubs::ConnectionString(const std::string& key, bool emulator) const {
  return "Endpoint=sb://127.0.0.1:" + std::to_string(port_) + ";SharedAccessKeyName=" + opts_.key_name +
         ";SharedAccessKey=" + (key.empty() ? opts_.key : key) + ";EntityPath=" + opts_.hub +
         (emulator ? ";UseDevelopmentEmulator=true" : "");
}

// Queues fn for the loop thread and returns without waiting for it. Proton may merge several
// interrupts into one event, so the loop takes the whole queue each time instead of one function
// per interrupt. fn runs without mu held and may lock it.
void FakeEventHubs::Post(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->commands.push_back(std::move(fn));
  pn_proactor_interrupt(state_->pro);
}

void FakeEventHubs::Add(const std::string& partition, std::string body, std::map<std::string, std::string> properties) {
  {
    // Released before Post, which locks the same mutex. A partition not listed in the options
    // comes into being here and can be attached to, though the hub's partition_ids won't name it.
    std::lock_guard lock(state_->mu);
    state_->events[partition].push_back({std::move(body), std::move(properties)});
  }
  Post([] {});  // the loop sends it to the attached receivers
}

void FakeEventHubs::AddRawTransfer(const std::string& partition, std::string bytes) {
  {
    std::lock_guard lock(state_->mu);
    // The third value marks the entry raw: pump sends these bytes as the whole transfer, with no
    // message, annotations or properties around them.
    state_->events[partition].push_back({std::move(bytes), {}, true});
  }
  Post([] {});
}

void FakeEventHubs::Stall(std::chrono::milliseconds d) {
  // Sleeping on the loop thread holds up every connection at once: nothing is accepted, answered
  // or sent for d.
  Post([d] { std::this_thread::sleep_for(d); });
}

void FakeEventHubs::DropConnections() {
  Post([this] {
    // Closing doesn't remove anything from the set during this walk; that happens later, when
    // PN_TRANSPORT_CLOSED arrives for each connection. The loop's wake of all connections after
    // the commands gets the closes sent.
    for (pn_connection_t* c : state_->connections) {
      pn_condition_t* cond = pn_connection_condition(c);
      pn_condition_set_name(cond, "amqp:connection:forced");
      pn_condition_set_description(cond, "The service is restarting.");
      pn_connection_close(c);
    }
  });
}

// Closes all links on the partition, whatever their group or epoch, as if another reader had taken
// it. The epochs in the text are fixed and not those of the links.
void FakeEventHubs::Steal(const std::string& partition) {
  Post([this, partition] {
    for (auto it = state_->partition_links.begin(); it != state_->partition_links.end();) {
      if (it->second.partition != partition) {
        ++it;
        continue;
      }
      pn_condition_t* c = pn_link_condition(it->first);
      pn_condition_set_name(c, "amqp:link:stolen");
      pn_condition_set_description(c,
                                   "New receiver with higher epoch of '1' is created hence current receiver with "
                                   "epoch '0' is getting disconnected.");
      pn_link_close(it->first);
      it = state_->partition_links.erase(it);
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
  });
}

// Arms a detach for the next receiver that attaches to the partition; one already attached is not
// affected. It is used up by that attach, and a second call before then replaces the first. With n
// = 2 the receiver gets two events and then the detach; with n = 0 it gets the detach with no
// event before it.
void FakeEventHubs::DetachAfter(const std::string& partition, int n, std::string condition, std::string description) {
  std::lock_guard lock(state_->mu);
  state_->pending_detach[partition] = {n, std::move(condition)};
  state_->pending_description[partition] = std::move(description);
}

// Selectors in order of attach, so a test can see where a client resumed. One that was refused as
// a bad filter is listed too.
std::vector<std::string> FakeEventHubs::Filters(const std::string& partition) {
  std::lock_guard lock(state_->mu);
  return state_->filters[partition];
}

int FakeEventHubs::MaxCredit(const std::string& partition) {
  std::lock_guard lock(state_->mu);
  return state_->max_credit[partition];
}

int FakeEventHubs::TokensAccepted() {
  std::lock_guard lock(state_->mu);
  return state_->tokens_accepted;
}

std::vector<std::string> FakeEventHubs::Refusals() {
  std::lock_guard lock(state_->mu);
  return state_->refusals;
}

int FakeEventHubs::Receivers() {
  std::lock_guard lock(state_->mu);
  return state_->receivers;
}

// Polls pred every 5 ms for up to 10 seconds and returns its last answer. It holds no lock while
// calling pred, so pred may use the accessors above.
bool FakeEventHubs::WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The one thread that drives the proactor. The lambdas first build up the service from the bottom
// (replies, tokens, sending, attaches, requests), then the event loop at the end calls them.
void FakeEventHubs::Loop() {
  State& s = *state_;
  // The audience a token must name. It has no port, although the endpoint in ConnectionString
  // does, and check_token compares it exactly.
  const std::string resource = "sb://127.0.0.1/" + opts_.hub;
  pn_ssl_domain_t* tls = nullptr;
  if (!opts_.tls_cert_file.empty()) {
    tls = pn_ssl_domain(PN_SSL_MODE_SERVER);
    pn_ssl_domain_set_credentials(tls, opts_.tls_cert_file.c_str(), opts_.tls_key_file.c_str(), nullptr);
  }
  const std::string prefix = opts_.hub + "/ConsumerGroups/";

  // A reply goes to the link its request names in reply-to or, when it
  // names none (as some clients do), to the peer's link from that node.
  auto reply = [&](pn_link_t* request_link, pn_message_t* req, int status, const std::string& description,
                   const std::function<void(pn_data_t*)>& body) {
    pn_connection_t* c = pn_session_connection(pn_link_session(request_link));
    const char* to = pn_message_get_reply_to(req);
    auto it = s.reply_links.find({c, to ? to : ""});
    if (it == s.reply_links.end() && to == nullptr) {
      // The peer's link to the node has the node's name as its target, for example "$cbs". That
      // name is the key under which on_link_open filed the peer's receiving link from the same
      // node. If neither map has a link, the request goes unanswered.
      const char* node = pn_terminus_get_address(pn_link_remote_target(request_link));
      it = s.node_links.find({c, node ? node : ""});
      if (it == s.node_links.end()) return;
    } else if (it == s.reply_links.end()) {
      return;
    }
    pn_message_t* m = pn_message();
    // Clients match an answer to its request by this: the request's message id comes back as the
    // correlation id.
    pn_message_set_correlation_id(m, pn_message_get_id(req));
    pn_data_t* p = pn_message_properties(m);
    pn_data_put_map(p);
    pn_data_enter(p);
    pn_data_put_string(p, Bytes("status-code"));
    pn_data_put_int(p, status);
    pn_data_put_string(p, Bytes("status-description"));
    pn_data_put_string(p, Bytes(description));
    pn_data_exit(p);
    if (body) body(pn_message_body(m));
    SendMessage(it->second, m);
    pn_message_free(m);
  };

  // Returns an empty string for a valid token, otherwise the reason, which goes into Refusals and
  // the reply. The checks run in order (form, key name, resource, signature, expiry), so a token
  // that is both expired and wrongly signed reports InvalidSignature.
  auto check_token = [&](const std::string& token, const std::string& audience) -> std::string {
    std::map<std::string, std::string> f;
    const std::string head = "SharedAccessSignature ";
    if (token.rfind(head, 0) != 0) return "not a shared access signature";
    std::string rest = token.substr(head.size());
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string kv = rest.substr(0, amp);
      const size_t eq = kv.find('=');
      // Split at the first '=', so one inside a value stays in the value. Fields that are missing
      // read as empty below and fail their comparison.
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
    if (Unescape(f["skn"]) != opts_.key_name) return "unknown key name";
    if (Unescape(f["sr"]) != resource || audience != resource) return "wrong resource";
    // The signed text is the escaped resource, a newline and the expiry exactly as sent. It is
    // built from the service's own resource, so the client's escaping must agree with
    // PercentEscape, down to the case of the hex digits.
    if (Sign(opts_.key, PercentEscape(resource) + "\n" + f["se"]) != Unescape(f["sig"])) return "InvalidSignature";
    const long long se = std::atoll(f["se"].c_str());
    // A token whose expiry is the current second already counts as expired.
    if (se <=
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()) {
      return "ExpiredToken";
    }
    return "";
  };

  // Sends events from r.next on while there is credit, and may be called at any time: with no
  // credit or no new event it does nothing. On false the link is closed and receivers lowered, but
  // the entry is still in partition_links; the caller must erase it, since it holds the iterator.
  auto pump = [&](pn_link_t* l, Receiver& r) -> bool {  // false: detached
    std::vector<Event> list;
    {
      std::lock_guard lock(s.mu);
      // A copy, so the sending below runs without the lock and a test may add events meanwhile.
      // Those go out on the pass that Add's own interrupt starts.
      list = s.events[r.partition];
    }
    while (pn_link_credit(l) > 0 && r.next < list.size()) {
      if (r.detach_after == 0) break;
      const Event& e = list[r.next];
      if (e.raw) {
        const std::string tag = "raw-" + std::to_string(r.next);
        pn_delivery_t* d = pn_delivery(l, pn_dtag(tag.data(), tag.size()));
        // An empty body still goes on to the advance, which ends the delivery and yields a
        // transfer with no bytes.
        if (!e.body.empty()) pn_link_send(l, e.body.data(), e.body.size());
        pn_link_advance(l);
        pn_delivery_settle(d);
        ++r.next;
        continue;
      }
      pn_message_t* m = pn_message();
      pn_data_t* a = pn_message_annotations(m);
      pn_data_put_map(a);
      pn_data_enter(a);
      pn_data_put_symbol(a, Bytes("x-opt-sequence-number"));
      // Place and time all follow from the index: event 3 has sequence number 3, offset "30" and
      // enqueued time 1000003 ms. The start positions in on_link_open and the partition
      // description in on_request count the same way, so the three must change together.
      pn_data_put_long(a, static_cast<int64_t>(r.next));
      pn_data_put_symbol(a, Bytes("x-opt-offset"));
      pn_data_put_string(a, Bytes(std::to_string(10 * r.next)));
      pn_data_put_symbol(a, Bytes("x-opt-enqueued-time"));
      pn_data_put_timestamp(a, static_cast<pn_timestamp_t>(1000000 + r.next));
      pn_data_exit(a);
      pn_data_t* p = pn_message_properties(m);
      pn_data_put_map(p);
      pn_data_enter(p);
      for (auto& [k, v] : e.properties) {
        pn_data_put_string(p, Bytes(k));
        pn_data_put_string(p, Bytes(v));
      }
      pn_data_exit(p);
      pn_data_put_binary(pn_message_body(m), Bytes(e.body));
      SendMessage(l, m);
      pn_message_free(m);
      ++r.next;
      if (r.detach_after > 0) --r.detach_after;
    }
    // Reached in the same pass that sent the last allowed event, so the detach follows it
    // directly. The condition is set before the close because the detach carries it.
    if (r.detach_after == 0) {
      pn_condition_t* c = pn_link_condition(l);
      pn_condition_set_name(c, r.condition.c_str());
      pn_condition_set_description(c, r.description.c_str());
      pn_link_close(l);
      std::lock_guard lock(s.mu);
      --s.receivers;
      return false;
    }
    return true;
  };

  auto pump_all = [&] {
    for (auto it = s.partition_links.begin(); it != s.partition_links.end();) {
      if (pump(it->first, it->second)) {
        ++it;
      } else {
        it = s.partition_links.erase(it);
      }
    }
  };

  // AMQP has a refused attach answered by an attach and then a detach with the error, hence the
  // open before the close. It takes no lock, so on_link_open can call it while holding mu.
  auto refuse_link = [&](pn_link_t* l, const char* condition, const std::string& description) {
    pn_link_open(l);  // with no source: refused
    pn_condition_t* c = pn_link_condition(l);
    pn_condition_set_name(c, condition);
    pn_condition_set_description(c, description.c_str());
    pn_link_close(l);
  };

  auto on_link_open = [&](pn_link_t* l) {
    pn_connection_t* c = pn_session_connection(pn_link_session(l));
    if (pn_link_is_receiver(l)) {  // the peer sends: requests to a node
      const char* target = pn_terminus_get_address(pn_link_remote_target(l));
      pn_terminus_set_address(pn_link_target(l), target ? target : "");
      pn_link_open(l);
      // Credit for 100 requests. Each one read gives one back in PN_DELIVERY, so the client
      // doesn't run dry.
      pn_link_flow(l, 100);
      return;
    }
    const std::string source = pn_terminus_get_address(pn_link_remote_source(l))
                                   ? pn_terminus_get_address(pn_link_remote_source(l))
                                   : "";
    if (source == "$cbs" || source == "$management") {
      const char* target = pn_terminus_get_address(pn_link_remote_target(l));
      // Filed twice, by the client's own address and by the node, as reply looks for the first
      // when a request has a reply-to and can fall back on the second when it has none.
      s.reply_links[{c, target ? target : ""}] = l;
      s.node_links[{c, source}] = l;
      pn_terminus_set_address(pn_link_source(l), source.c_str());
      pn_link_open(l);
      return;
    }
    // The entity's path, alone or in the namespace's address (as some clients name it).
    static const std::regex kAddress("(?:amqps://[^/]+/)?([^/]+)/ConsumerGroups/([^/]+)/Partitions/([^/]+)");
    std::smatch m;
    if (!std::regex_match(source, m, kAddress) || m[1] != opts_.hub) {
      return refuse_link(l, "amqp:not-found", "The messaging entity '" + source + "' could not be found.");
    }
    // Asked after the path check and before the partition lookup, so a client without a token
    // hears of a wrong hub but not whether a partition exists.
    if (!s.authorized.count(c)) {
      return refuse_link(l, "amqp:unauthorized-access", "Unauthorized access. 'Listen' claim(s) are required.");
    }
    const std::string partition = m[3];
    const std::string filter = SelectorOf(pn_link_remote_source(l));
    Receiver r;
    r.partition = partition;
    r.group = m[2];
    r.epoch = EpochOf(l);
    {
      std::lock_guard lock(s.mu);
      if (!s.events.count(partition)) {
        return refuse_link(l, "amqp:not-found", "partition " + partition + " does not exist");
      }
      s.filters[partition].push_back(filter);
      const std::vector<Event>& list = s.events[partition];
      static const std::regex kSeq("amqp\\.annotation\\.x-opt-sequence-number > '(-?\\d+)'");
      static const std::regex kOffset("amqp\\.annotation\\.x-opt-offset > '(-?\\d+)'");
      std::smatch f;
      if (std::regex_match(filter, f, kSeq)) {
        // The selector says "after", so the start is one further: > '4' starts at index 5, and >
        // '-1' at 0, the beginning.
        r.next = static_cast<size_t>(std::stoll(f[1]) + 1);
      } else if (std::regex_match(filter, f, kOffset)) {
        const long long offset = std::stoll(f[1]);
        // Undoes the offset of ten times the index: > '30' is after event 3 and gives 30 / 10 + 1
        // = 4. A negative offset means the beginning.
        r.next = offset < 0 ? 0 : static_cast<size_t>(offset / 10 + 1);
      } else if (filter == "amqp.annotation.x-opt-offset > '@latest'") {
        // One past the last stored event, so the receiver gets just what is added after this
        // attach. The size is read under the same lock that Add takes.
        r.next = list.size();
      } else {
        return refuse_link(l, "amqp:invalid-field", "bad filter");
      }
      if (auto d = s.pending_detach.find(partition); d != s.pending_detach.end()) {
        r.detach_after = d->second.first;
        r.condition = d->second.second;
        r.description = s.pending_description[partition];
        // Removed once taken, so a client that attaches again after the detach is served normally.
        s.pending_detach.erase(d);
      }
      ++s.receivers;
    }
    pn_terminus_set_address(pn_link_source(l), source.c_str());
    // Nothing is sent yet: a fresh link has no credit, and the flow that brings it makes the loop
    // call pump.
    pn_link_open(l);
    if (r.epoch) {
      // As the service: a receiver of an epoch takes the partition of the
      // consumer group from those of a lower or the same epoch, and from
      // those of none.
      for (auto it = s.partition_links.begin(); it != s.partition_links.end();) {
        const Receiver& o = it->second;
        // Those kept are of another partition or group, or of a higher epoch. A new epoch 3 closes
        // links with epoch 2, 3 or none and leaves one with 4.
        if (o.partition != partition || o.group != r.group || (o.epoch && *o.epoch > *r.epoch)) {
          ++it;
          continue;
        }
        pn_condition_t* c = pn_link_condition(it->first);
        pn_condition_set_name(c, "amqp:link:stolen");
        const std::string why = "New receiver with higher epoch of '" + std::to_string(*r.epoch) +
                                "' is created hence current receiver with epoch '" +
                                std::to_string(o.epoch.value_or(0)) + "' is getting disconnected.";
        pn_condition_set_description(c, why.c_str());
        pn_link_close(it->first);
        pn_connection_wake(pn_session_connection(pn_link_session(it->first)));  // another connection's: sent then
        it = s.partition_links.erase(it);
        std::lock_guard lock(s.mu);
        --s.receivers;
      }
    }
    // Entered after the loop above; earlier, the new link would match its own equal epoch and be
    // closed at once.
    s.partition_links[l] = r;
  };

  // Answers one request by the node its link targets; on any other node it gets no answer. The
  // caller keeps req and frees it. Looking up an absent property gives an empty string, which
  // fails the comparisons here.
  auto on_request = [&](pn_link_t* l, pn_message_t* req) {
    pn_connection_t* c = pn_session_connection(pn_link_session(l));
    const char* target = pn_terminus_get_address(pn_link_remote_target(l));
    const std::string node = target ? target : "";
    std::map<std::string, std::string> props = StringMap(pn_message_properties(req));
    if (node == "$cbs") {
      pn_data_t* b = pn_message_body(req);
      pn_data_rewind(b);
      std::string token = pn_data_next(b) && pn_data_type(b) == PN_STRING ? Str(pn_data_get_string(b)) : "";
      // A shared access signature comes typed as one or, from some clients, as "jwt".
      const bool typed = props["type"] == "servicebus.windows.net:sastoken" || props["type"] == "jwt";
      const std::string why = props["operation"] != "put-token" || !typed ? "bad request"
                                                                          : check_token(token, props["name"]);
      if (why.empty()) {
        // From here on this connection may attach to partitions and ask "$management"; other
        // connections of the same client need their own token.
        s.authorized.insert(c);
        {
          std::lock_guard lock(s.mu);
          ++s.tokens_accepted;
        }
        return reply(l, req, 202, "Accepted", nullptr);
      }
      {
        std::lock_guard lock(s.mu);
        s.refusals.push_back(why);
      }
      return reply(l, req, 401, why + (opts_.echo_refused_token ? " for token " + token : ""), nullptr);
    }
    if (node == "$management") {
      // On a connection the token was put on; a token in the request (a
      // text) must be valid too. Some clients send it in another type: the
      // connection's own then serves.
      const auto token = props.find("security_token");
      if (!s.authorized.count(c) || (token != props.end() && !check_token(token->second, resource).empty())) {
        return reply(l, req, 401, "Unauthorized", nullptr);
      }
      if (props["operation"] != "READ" || props["name"] != opts_.hub) {
        return reply(l, req, 404, "no such entity", nullptr);
      }
      if (props["type"] == "com.microsoft:eventhub") {
        return reply(l, req, 200, "OK", [&](pn_data_t* b) {
          pn_data_put_map(b);
          pn_data_enter(b);
          pn_data_put_string(b, Bytes("name"));
          pn_data_put_string(b, Bytes(opts_.hub));
          pn_data_put_string(b, Bytes("created_at"));
          pn_data_put_timestamp(b, 1000000);
          pn_data_put_string(b, Bytes("partition_count"));
          pn_data_put_int(b, static_cast<int32_t>(opts_.partitions.size()));
          pn_data_put_string(b, Bytes("partition_ids"));
          pn_data_put_array(b, false, PN_STRING);
          pn_data_enter(b);
          for (auto& p : opts_.partitions) pn_data_put_string(b, Bytes(p));
          // The first exit leaves the array, the second the map.
          pn_data_exit(b);
          pn_data_exit(b);
        });
      }
      if (props["type"] == "com.microsoft:partition") {
        bool known;
        int64_t events = 0;
        {
          std::lock_guard lock(s.mu);
          auto it = s.events.find(props["partition"]);
          known = it != s.events.end();
          if (known) events = static_cast<int64_t>(it->second.size());
        }
        if (!known) return reply(l, req, 404, "partition " + props["partition"] + " not found", nullptr);
        // As the service describes a partition: its range of events (an
        // empty one ends before it starts) and the last event's place.
        return reply(l, req, 200, "OK", [&](pn_data_t* b) {
          // With 3 events the last number is 2, the offset "20" and the time 1000002. With none
          // they are -1, "-1" and 0, so the range runs from 0 to -1.
          const int64_t last = events - 1;
          pn_data_put_map(b);
          pn_data_enter(b);
          pn_data_put_string(b, Bytes("name"));
          pn_data_put_string(b, Bytes(opts_.hub));
          pn_data_put_string(b, Bytes("partition"));
          pn_data_put_string(b, Bytes(props["partition"]));
          pn_data_put_string(b, Bytes("begin_sequence_number"));
          pn_data_put_long(b, 0);
          pn_data_put_string(b, Bytes("last_enqueued_sequence_number"));
          pn_data_put_long(b, last);
          pn_data_put_string(b, Bytes("last_enqueued_offset"));
          pn_data_put_string(b, Bytes(std::to_string(last < 0 ? -1 : 10 * last)));
          pn_data_put_string(b, Bytes("last_enqueued_time_utc"));
          pn_data_put_timestamp(b, last < 0 ? 0 : 1000000 + last);
          pn_data_put_string(b, Bytes("is_partition_empty"));
          pn_data_put_bool(b, events == 0);
          pn_data_exit(b);
        });
      }
      return reply(l, req, 400, "unknown type", nullptr);
    }
  };

  bool done = false, closing = false;
  while (!done) {
    // Blocks until something happens. Each batch must be handed back with pn_proactor_done, so
    // ending is only noted in done and takes effect after the batch.
    pn_event_batch_t* batch = pn_proactor_wait(s.pro);
    while (pn_event_t* e = pn_event_batch_next(batch)) {
      switch (pn_event_type(e)) {
        case PN_LISTENER_OPEN: {
          std::lock_guard lock(s.mu);
          s.listening = true;
          s.cv.notify_all();
          break;
        }
        case PN_LISTENER_ACCEPT: {
          pn_connection_t* c = pn_connection();
          pn_transport_t* t = pn_transport();
          // The transport is set up in full before pn_listener_accept2, which takes over both it
          // and the connection and may start the exchange.
          pn_transport_set_server(t);
          // As the service: frames of at most 64 KiB (an event over that
          // arrives in several), the size said in its open.
          pn_transport_set_max_frame(t, 65536);
          if (tls != nullptr) pn_ssl_init(pn_ssl(t), tls, nullptr);
          pn_sasl_allowed_mechs(pn_sasl(t), kMechanisms);
          pnx_sasl_set_implementation(t, &kServiceSasl, nullptr);
          pn_listener_accept2(pn_event_listener(e), c, t);
          s.connections.insert(c);
          break;
        }
        case PN_CONNECTION_REMOTE_OPEN: pn_connection_open(pn_event_connection(e)); break;
        case PN_SESSION_REMOTE_OPEN: pn_session_open(pn_event_session(e)); break;
        case PN_LINK_REMOTE_OPEN: on_link_open(pn_event_link(e)); break;
        case PN_LINK_FLOW: {
          auto it = s.partition_links.find(pn_event_link(e));
          // Flows also come for the "$cbs" and "$management" links, which have no entry here and
          // nothing to pump.
          if (it == s.partition_links.end()) break;
          {
            std::lock_guard lock(s.mu);
            int& m = s.max_credit[it->second.partition];
            m = std::max(m, pn_link_credit(it->first));
          }
          if (!pump(it->first, it->second)) s.partition_links.erase(it);
          break;
        }
        case PN_DELIVERY: {
          pn_delivery_t* d = pn_event_delivery(e);
          pn_link_t* l = pn_delivery_link(d);
          // A request that arrives in several frames raises this event more than once. It is left
          // alone until the last part is in, then read in one go.
          if (!pn_link_is_receiver(l) || !pn_delivery_readable(d) || pn_delivery_partial(d)) break;
          std::string buf(pn_delivery_pending(d), '\0');
          const ssize_t got = pn_link_recv(l, buf.data(), buf.size());
          buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
          pn_link_advance(l);
          pn_delivery_update(d, PN_ACCEPTED);  // as the service: each request accepted, then answered
          pn_delivery_settle(d);
          pn_link_flow(l, 1);
          // Answered once the acceptance went out, as the service does
          // (some clients take an answer before it for a failure).
          pn_message_t* m = pn_message();
          if (pn_message_decode(m, buf.data(), buf.size()) != 0) {
            pn_message_free(m);
            break;
          }
          pn_connection_t* c = pn_session_connection(pn_link_session(l));
          s.requests[c].push_back({l, m});
          pn_connection_wake(c);
          break;
        }
        case PN_CONNECTION_WAKE: {
          auto it = s.requests.find(pn_event_connection(e));
          if (it == s.requests.end()) break;
          std::vector<std::pair<pn_link_t*, pn_message_t*>> list;
          // Taken out of the map before any is answered, so a request is handled once. Wakes also
          // come with no request waiting, from the interrupt branch and from an epoch taking a
          // partition.
          list.swap(it->second);
          s.requests.erase(it);
          for (auto& [l, m] : list) {
            on_request(l, m);
            pn_message_free(m);
          }
          break;
        }
        case PN_LINK_REMOTE_CLOSE: {
          pn_link_t* l = pn_event_link(e);
          // This also comes as the peer's answer to a close made here. The entry is then gone
          // already and erase returns 0, so receivers isn't lowered twice.
          if (s.partition_links.erase(l)) {
            std::lock_guard lock(s.mu);
            --s.receivers;
          }
          pn_link_close(l);
          break;
        }
        case PN_CONNECTION_REMOTE_CLOSE: pn_connection_close(pn_event_connection(e)); break;
        case PN_TRANSPORT_CLOSED: {
          pn_connection_t* c = pn_event_connection(e);
          // Proton frees the connection and its links after this event, so each map keyed by them
          // is cleared now. An entry left behind would dangle, and a later connection at the same
          // address could pass as authorized.
          s.authorized.erase(c);
          s.connections.erase(c);
          if (auto it = s.requests.find(c); it != s.requests.end()) {
            for (auto& r : it->second) pn_message_free(r.second);
            s.requests.erase(it);
          }
          for (auto* links : {&s.reply_links, &s.node_links}) {
            for (auto it = links->begin(); it != links->end();) {
              it = it->first.first == c ? links->erase(it) : std::next(it);
            }
          }
          for (auto it = s.partition_links.begin(); it != s.partition_links.end();) {
            if (pn_session_connection(pn_link_session(it->first)) == c) {
              it = s.partition_links.erase(it);
              std::lock_guard lock(s.mu);
              --s.receivers;
            } else {
              ++it;
            }
          }
          break;
        }
        case PN_PROACTOR_INTERRUPT: {
          std::deque<std::function<void()>> cmds;
          bool stopping;
          {
            std::lock_guard lock(s.mu);
            cmds.swap(s.commands);
            stopping = s.stopping;
          }
          // Run without mu, which Steal locks itself. Then pump_all sends events that were added,
          // and the wakes let each connection write out what the commands and pump_all did to it.
          for (auto& c : cmds) c();
          pump_all();
          // Changes made outside the connections' own events.
          for (pn_connection_t* c : s.connections) pn_connection_wake(c);
          // The flag makes the shutdown start once, even if more interrupts follow. Commands
          // queued before the stop have been run by now.
          if (stopping && !closing) {
            // Ends once the listener and every connection are gone.
            closing = true;
            pn_listener_close(s.listener);
            pn_proactor_disconnect(s.pro, nullptr);
          }
          break;
        }
        case PN_PROACTOR_INACTIVE:
          // Comes when the proactor has no listener or connection left. Before the shutdown began
          // it doesn't end the loop.
          if (closing) done = true;
          break;
        default: break;
      }
    }
    pn_proactor_done(s.pro, batch);
  }
  // Freed after the loop, when the connections that used it are gone.
  if (tls != nullptr) pn_ssl_domain_free(tls);
}

}  // namespace quarnel::azureeventhubreceiver::testing
