/*
 * Turns the records exchanged with the server into JSON text and back, one key at a time. Encoding
 * is direct: a record's ToJSON opens an object on the writer it is given, writes its keys in a
 * fixed order and closes it. Decoding is driven by a table: FromJSON pairs key names with decoders
 * made by Into, which refer to the record's own fields, and hands the table to json::DecodeObject.
 * FrameResult builds on the encoder of Result, so the two must stay in step.
 */
#include "quillmere/api.h"

#include "quillmere/internal.h"

namespace quillmere {

namespace json = base::json;
using json::Into;

namespace {

// A nested record.
template <class T>
json::FieldDecoder Into(T& out) requires requires(T& t, const json::Value& v, const std::string& p) {
  // Limits this overload to types that have such a FromJSON member; strings, numbers and maps are
  // left to the decoders of json::Into.
  t.FromJSON(v, p);
}
{
  return [&out](const json::Value& v, const std::string& path) { return out.FromJSON(v, path); };
}

// A record that may be absent: present and not null makes it.
template <class T>
json::FieldDecoder Into(std::optional<T>& out) {
  // The decoder keeps a reference to the field, not a copy, so it must not outlive the record that
  // holds the field.
  return [&out](const json::Value& v, const std::string& path) -> base::Error {
    // Decoding goes into a fresh record that is moved over only on success, so a failure leaves
    // the field as it was.
    T record;
    if (base::Error err = record.FromJSON(v, path)) return err;
    out = std::move(record);
    return {};
  };
}

// A list of records.
template <class T>
json::FieldDecoder Into(std::vector<T>& out) {
  return [&out](const json::Value& v, const std::string& path) -> base::Error {
    if (!v.is_array()) return json::TypeError(v, path, "array");
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); i++) {
      if (base::Error err = items[i].FromJSON(v[i], path)) return err;
    }
    out = std::move(items);
    return {};
  };
}

// Leaves out the key itself when the text is empty, so a reader cannot tell an empty value from
// one that was never set.
void stringIfSet(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

// Zero stands for "not set": a status of 404 is written, a status of 0 leaves no key.
template <class T>
void numberIfSet(json::Writer& w, std::string_view key, T v) {
  if (v != 0) w.Field(key, v);
}

}  // namespace

void LastRPC::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID).Field("outcome", Outcome);
  numberIfSet(w, "status", Status);
  // Written even at 0, unlike status, because 0 ms is a valid duration.
  w.Field("elapsed_ms", ElapsedMS);
  w.EndObject();
}

base::Error LastRPC::FromJSON(const json::Value& v, const std::string& path) {
  // The keys are spelled a second time here, so a renamed or added field needs the same change in
  // ToJSON.
  return json::DecodeObject(
      v, path,
      {{"id", Into(ID)}, {"outcome", Into(Outcome)}, {"status", Into(Status)}, {"elapsed_ms", Into(ElapsedMS)}});
}

void PollRequest::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("instance_id", InstanceID)
      .Field("hostname", Hostname)
      .Field("agent_version", AgentVersion)
      .Field("os", OS)
      .Field("arch", Arch)
      .Field("state", State);
  stringIfSet(w, "last_error", LastError);
  // Inside the class this name means the optional member, which hides the type of the same name.
  w.Field("last_rpc", LastRPC);
  w.EndObject();
}

base::Error PollRequest::FromJSON(const json::Value& v, const std::string& path) {
  return json::DecodeObject(v, path,
                            {{"instance_id", Into(InstanceID)},
                             {"hostname", Into(Hostname)},
                             {"agent_version", Into(AgentVersion)},
                             {"os", Into(OS)},
                             {"arch", Into(Arch)},
                             {"state", Into(State)},
                             {"last_error", Into(LastError)},
                             {"last_rpc", Into(LastRPC)}});
}

void ServerInfo::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("min_agent_version", MinAgentVersion).Field("too_old", TooOld);
  w.EndObject();
}

base::Error ServerInfo::FromJSON(const json::Value& v, const std::string& path) {
  return json::DecodeObject(v, path, {{"min_agent_version", Into(MinAgentVersion)}, {"too_old", Into(TooOld)}});
}

void RPC::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("rpc_id", ID).Field("body_b64", BodyB64).Field("content_type", ContentType);
  w.Key("headers");
  // The key is already out, so each branch must write exactly one value; dropping the Null would
  // leave the key without one.
  if (Headers.empty()) {
    w.Null();
  } else {
    json::WriteValue(w, Headers);
  }
  w.Field("deadline_ms", DeadlineMS).Field("max_response_bytes", MaxResponseBytes);
  w.EndObject();
}

base::Error RPC::FromJSON(const json::Value& v, const std::string& path) {
  // body_b64 stays base64 text here, and the two limits are stored as sent, without a range check.
  return json::DecodeObject(v, path,
                            {{"rpc_id", Into(ID)},
                             {"body_b64", Into(BodyB64)},
                             {"content_type", Into(ContentType)},
                             {"headers", Into(Headers)},
                             {"deadline_ms", Into(DeadlineMS)},
                             {"max_response_bytes", Into(MaxResponseBytes)}});
}

void PollAnswer::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // Both keys are written even when their records are absent, so an answer without a request still
  // has an rpc key.
  w.Field("rpc", RPC).Field("server", Server);
  w.EndObject();
}

base::Error PollAnswer::FromJSON(const json::Value& v, const std::string& path) {
  return json::DecodeObject(v, path, {{"rpc", Into(RPC)}, {"server", Into(Server)}});
}

// With outcome "not_sent" and the other fields at their defaults, the object holds just outcome,
// truncated and elapsed_ms.
void Result::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("outcome", Outcome);
  numberIfSet(w, "status", Status);
  stringIfSet(w, "content_type", ContentType);
  stringIfSet(w, "body_gzip_b64", BodyGzipB64);
  w.Field("truncated", Truncated).Field("elapsed_ms", ElapsedMS);
  stringIfSet(w, "error", Error);
  w.EndObject();
}

base::Error Result::FromJSON(const json::Value& v, const std::string& path) {
  return json::DecodeObject(v, path,
                            {{"outcome", Into(Outcome)},
                             {"status", Into(Status)},
                             {"content_type", Into(ContentType)},
                             {"body_gzip_b64", Into(BodyGzipB64)},
                             {"truncated", Into(Truncated)},
                             {"elapsed_ms", Into(ElapsedMS)},
                             {"error", Into(Error)}});
}

// Encodes the whole record once with a placeholder body, then cuts the text around it. The record
// is taken by value, so overwriting its body does not touch the caller's.
ResultFrame FrameResult(Result r) {
  // A one-character body stands in for the text: base64 needs no escapes,
  // and the key with its quotes cannot appear inside an escaped value.
  constexpr std::string_view kKey = "\"body_gzip_b64\":\"";
  // The placeholder must not be empty: ToJSON would leave the key out and the search below would
  // find nothing.
  r.BodyGzipB64.assign(1, 'A');  // not = "A": GCC 12 misreads that copy as overlapping (-Wrestrict)
  // kKey must match the encoded text exactly, with no blank around the colon, so renaming the key
  // in ToJSON means changing it there too.
  std::string text = json::Encode(r);
  // The index of the placeholder itself: kKey has 17 characters, so a key found at 40 gives 57.
  const size_t body = text.find(kKey) + kKey.size();
  // For 57, head is characters 0 to 56 and tail starts at 58, the closing quote; the placeholder
  // falls out between them.
  return {text.substr(0, body), text.substr(body + 1)};
}

void LogEntry::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("time", Time).Field("level", Level).Field("message", Message);
  // An empty map drops the key here, whereas RPC writes its empty headers as null.
  if (!Attrs.empty()) w.Field("attrs", Attrs);
  w.EndObject();
}

base::Error LogEntry::FromJSON(const json::Value& v, const std::string& path) {
  return json::DecodeObject(
      v, path, {{"time", Into(Time)}, {"level", Into(Level)}, {"message", Into(Message)}, {"attrs", Into(Attrs)}});
}

void PingResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("success", Success)
      .Field("server_time", ServerTime)
      .Field("agent_id", AgentID)
      .Field("agent_name", AgentName);
  w.EndObject();
}

base::Error PingResult::FromJSON(const json::Value& v, const std::string& path) {
  // A success of false is an ordinary value, not a decoding error; the caller has to look at it.
  return json::DecodeObject(v, path,
                            {{"success", Into(Success)},
                             {"server_time", Into(ServerTime)},
                             {"agent_id", Into(AgentID)},
                             {"agent_name", Into(AgentName)}});
}

void Health::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // These three keys and duration_ms appear even when empty, false or 0.
  w.Field("ok", OK).Field("base_url", BaseURL).Field("client_id", ClientID);
  stringIfSet(w, "agent_id", AgentID);
  stringIfSet(w, "agent_name", AgentName);
  stringIfSet(w, "server_time", ServerTime);
  w.Field("duration_ms", DurationMS);
  stringIfSet(w, "message", Message);
  stringIfSet(w, "hint", Hint);
  // Only ever written as true; a missing key means false.
  if (NotDeployed) w.Field("not_deployed", true);
  w.EndObject();
}

// ---- the package's private records ----

void TokenRequest::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // The encoded text contains the client secret as it is; Client::Token passes it on as the body
  // of the token request.
  w.Field("client_id", ClientID).Field("client_secret", ClientSecret);
  w.EndObject();
}

base::Error TokenResponse::FromJSON(const json::Value& v, const std::string& path) {
  // Client::Token judges the values afterwards: it refuses an empty access_token and takes an
  // expires_in of 0 or less as 15 minutes, of which it uses 80%, or 12 minutes.
  return json::DecodeObject(
      v, path, {{"access_token", Into(AccessToken)}, {"token_type", Into(TokenType)}, {"expires_in", Into(ExpiresIn)}});
}

void LogsRequest::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("entries", Entries);
  w.EndObject();
}

base::Error LogsResponse::FromJSON(const json::Value& v, const std::string& path) {
  return json::DecodeObject(v, path, {{"success", Into(Success)}, {"accepted", Into(Accepted)}});
}

base::Error ErrorBody::FromJSON(const json::Value& v, const std::string& path) {
  return json::DecodeObject(v, path, {{"error", Into(Error)}, {"message", Into(Message)}});
}

}  // namespace quillmere
