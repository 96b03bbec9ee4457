// The AMQP 1.0 library (Qpid Proton's C API with its proactor), loaded on
// first use: the agent starts without it and only a receiver that reaches a
// hub needs it. Every call goes through the table Proton() returns.
#pragma once

#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/message.h>
#include <proton/proactor.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/ssl.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include "internal/base/error.h"

namespace quarnel::azureeventhubreceiver {

// Each use passes a one-argument macro as X, which is applied to each name in turn: once to
// declare the fields of ProtonApi, once to resolve the symbols in proton.cc. A new function
// therefore needs one entry here, but its header must be included above and the library must
// export it under exactly this name. A name listed twice does not compile, since the struct would
// get two equal fields. Nothing separates the entries, so X has to bring its own semicolon. Keep
// // comments out of the list: the backslash joins the lines first, and the comment would swallow
// the names after it.
#define QUARNEL_PROTON_FUNCTIONS(X)        \
  X(pn_proactor)                           \
  X(pn_proactor_free)                      \
  X(pn_proactor_addr)                      \
  X(pn_proactor_connect2)                  \
  X(pn_proactor_wait)                      \
  X(pn_proactor_done)                      \
  X(pn_proactor_interrupt)                 \
  X(pn_proactor_set_timeout)               \
  X(pn_proactor_cancel_timeout)            \
  X(pn_proactor_disconnect)                \
  X(pn_event_batch_next)                   \
  X(pn_event_type)                         \
  X(pn_event_connection)                   \
  X(pn_event_link)                         \
  X(pn_event_delivery)                     \
  X(pn_event_transport)                    \
  X(pn_connection)                         \
  X(pn_connection_set_hostname)            \
  X(pn_connection_set_container)           \
  X(pn_connection_open)                    \
  X(pn_connection_close)                   \
  X(pn_connection_wake)                    \
  X(pn_connection_remote_condition)        \
  X(pn_transport)                          \
  X(pn_transport_condition)                \
  X(pn_transport_set_idle_timeout)         \
  X(pn_transport_set_max_frame)            \
  X(pn_transport_pending)                  \
  X(pn_sasl)                               \
  X(pn_sasl_allowed_mechs)                 \
  X(pn_sasl_outcome)                       \
  X(pn_ssl_domain)                         \
  X(pn_ssl_domain_free)                    \
  X(pn_ssl_domain_set_peer_authentication) \
  X(pn_ssl_domain_set_trusted_ca_db)       \
  X(pn_ssl)                                \
  X(pn_ssl_init)                           \
  X(pn_session)                            \
  X(pn_session_open)                       \
  X(pn_sender)                             \
  X(pn_receiver)                           \
  X(pn_link_source)                        \
  X(pn_link_properties)                    \
  X(pn_link_target)                        \
  X(pn_link_remote_source)                 \
  X(pn_link_open)                          \
  X(pn_link_close)                         \
  X(pn_link_flow)                          \
  X(pn_link_credit)                        \
  X(pn_link_remote_condition)              \
  X(pn_link_is_receiver)                   \
  X(pn_link_current)                       \
  X(pn_link_advance)                       \
  X(pn_link_recv)                          \
  X(pn_link_send)                          \
  X(pn_link_set_snd_settle_mode)           \
  X(pn_link_set_rcv_settle_mode)           \
  X(pn_terminus_set_address)               \
  X(pn_terminus_get_address)               \
  X(pn_terminus_filter)                    \
  X(pn_delivery)                           \
  X(pn_dtag)                               \
  X(pn_delivery_link)                      \
  X(pn_delivery_readable)                  \
  X(pn_delivery_partial)                   \
  X(pn_delivery_pending)                   \
  X(pn_delivery_update)                    \
  X(pn_delivery_settle)                    \
  X(pn_condition_is_set)                   \
  X(pn_condition_get_name)                 \
  X(pn_condition_get_description)          \
  X(pn_message)                            \
  X(pn_message_free)                       \
  X(pn_message_clear)                      \
  X(pn_message_decode)                     \
  X(pn_message_encode2)                    \
  X(pn_message_body)                       \
  X(pn_message_properties)                 \
  X(pn_message_annotations)                \
  X(pn_message_set_id)                     \
  X(pn_message_get_correlation_id)         \
  X(pn_message_set_reply_to)               \
  X(pn_message_set_address)                \
  X(pn_data_rewind)                        \
  X(pn_data_next)                          \
  X(pn_data_type)                          \
  X(pn_data_enter)                         \
  X(pn_data_exit)                          \
  X(pn_data_clear)                         \
  X(pn_data_get_map)                       \
  X(pn_data_get_list)                      \
  X(pn_data_get_array)                     \
  X(pn_data_get_bool)                      \
  X(pn_data_get_ubyte)                     \
  X(pn_data_get_byte)                      \
  X(pn_data_get_ushort)                    \
  X(pn_data_get_short)                     \
  X(pn_data_get_uint)                      \
  X(pn_data_get_int)                       \
  X(pn_data_get_char)                      \
  X(pn_data_get_ulong)                     \
  X(pn_data_get_long)                      \
  X(pn_data_get_timestamp)                 \
  X(pn_data_get_float)                     \
  X(pn_data_get_double)                    \
  X(pn_data_get_binary)                    \
  X(pn_data_get_string)                    \
  X(pn_data_get_symbol)                    \
  X(pn_data_put_map)                       \
  X(pn_data_put_described)                 \
  X(pn_data_put_string)                    \
  X(pn_data_put_symbol)                    \
  X(pn_data_put_long)                      \
  X(pn_data_put_ulong)

// One pointer for each listed function, under the function's own name, so that a call reads
// api->pn_proactor() instead of pn_proactor(). The pointers are null until the loader has filled
// them, and LoadProton hands out the table's address only after it found no load error, so callers
// have to check its result before using the table. The table belongs to a static in proton.cc:
// callers share one const instance and must not free it. Calling a Proton function directly, past
// the table, would make the program need the library at link time.
struct ProtonApi {
// For pn_proactor this expands to "decltype(&::pn_proactor) pn_proactor = nullptr;", a pointer
// with the exact signature that the Proton header declares, so no signature is repeated by hand.
// The leading :: picks the global function and not the field of the same name. The operand of
// decltype is not evaluated, so naming the function here creates no reference for the linker to
// satisfy. The types come from the headers at build time, while the symbols are looked up by name
// at run time: the installed library has to match those headers, as the lookup compares no
// signatures.
#define QUARNEL_PROTON_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_PROTON_FUNCTIONS(QUARNEL_PROTON_FIELD)
#undef QUARNEL_PROTON_FIELD
};

// The loaded table, or "cannot load the AMQP 1.0 library (Qpid Proton)
// (libqpid-proton.so.11): ..." when the library is missing.
Result<const ProtonApi*> LoadProton();

}  // namespace quarnel::azureeventhubreceiver
