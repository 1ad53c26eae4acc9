// Call signalling: each operation is one request to the server, whose call
// service joins the participants' media; the web view runs the peer
// connection and only hands its SDP texts through here, unchanged. The
// relay (TURN) is reached through the tunnel's local UDP forwards of the
// server's port 3478, so the relay URLs given to the web view point there.
//
// A call rings at the others through synchronisation (the conversation's
// `call`), and its end leaves a call record there (`last_call`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/net.h"
#include "records/app.h"

namespace vor::core {

// IceServer and CallOffer are the records the page receives (records/app.h).

// `relay_forwards`: the local UDP forwards of the relay port, as
// "address:port" texts in the tunnel's order. None: "no call relay in the
// tunnel", without a request.
Result<IceServer> call_ice_servers(const net::ServerLink& link, std::span<const std::string> relay_forwards);
// "no participant", "no answer"
Result<CallOffer> post_call_join(const net::ServerLink& link, const std::string& conversation, const std::string& sdp);
// Our answer to an offer the server sent through the signal wait (it
// renegotiates when participants come and go).
Result<void> post_call_answer(const net::ServerLink& link, const std::string& conversation,
                              const std::string& participant, const std::string& sdp);
// A long poll on the long-poll client: the server's next offer, or none
// when it had nothing within its wait. A wait past the client's time-out is
// that transport error; the caller decides whether to wait again.
Result<std::optional<std::string>> fetch_call_signal(const net::ServerLink& link, const std::string& conversation,
                                                     const std::string& participant);
Result<void> post_call_leave(const net::ServerLink& link, const std::string& conversation,
                             const std::string& participant);
Result<void> post_call_decline(const net::ServerLink& link, const std::string& conversation);
// The server's call state of the conversation, as it answered it.
Result<json::Document> fetch_call_state(const net::ServerLink& link, const std::string& conversation);

}  // namespace vor::core
