/*
 * Adapts one libmosquitto client to the Transport the edge node publishes through. After
 * construction, configure() must succeed before any other call, and connect() then starts each
 * attempt. Nothing here waits or starts a thread: the owner polls fd() and want_write() and calls
 * read(), write() and misc(). What the library finds comes back through static callbacks, which
 * recover the object from the user pointer and pass the news to the handlers.
 */
#include "mqtt.h"

#include <mosquitto.h>
#include <string.h>

#include <cerrno>
#include <mutex>

namespace spark {
namespace {

// The library's global state, once per process, for its life.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string broker_text(const Config& config) { return config.host + ":" + std::to_string(config.port); }

}  // namespace

Mqtt::Mqtt(const Config& config, Log log, Handlers handlers)
    : config_(config), log_(std::move(log)), handlers_(std::move(handlers)) {
  library_init();
  // Sparkplug sessions are clean: a new session's births state everything.
  mosq_ = mosquitto_new(config_.effective_client_id().c_str(), true, this);
  // A constructor cannot return the failure, so the null client is left for configure() to report;
  // the methods after it use the client unchecked.
  if (mosq_ == nullptr) return;
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_message_callback_set(mosq_, on_message);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Each DDATA is written as its events come, already batched: none waits
  // behind the acknowledgement of the one before.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
}

Mqtt::~Mqtt() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string Mqtt::configure(Credentials* credentials) {
  if (mosq_ == nullptr) return "the MQTT client cannot be created";
  if (!config_.ca_file.empty()) {
    // An empty path becomes null, which the library takes as no client certificate. It refuses a
    // certificate without a key, or a key without a certificate.
    const char* cert = config_.cert_file.empty() ? nullptr : config_.cert_file.c_str();
    const char* key = config_.key_file.empty() ? nullptr : config_.key_file.c_str();
    int rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, cert, key, nullptr);
    // The 1 demands that the broker's certificate be verified against the CA file.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, "tlsv1.2", nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::string("TLS cannot be set up: ") + mosquitto_strerror(rc);
  }
  if (credentials != nullptr) {
    const int rc =
        mosquitto_username_pw_set(mosq_, credentials->username.c_str(), credentials->password.c_str());
    // Wiped before rc is looked at, so the failure path leaves no password here either. The order
    // matters: clear() sets the size to 0, after which there would be nothing to overwrite. Unlike
    // memset, explicit_bzero is not optimised away.
    explicit_bzero(credentials->password.data(), credentials->password.size());
    credentials->password.clear();
    if (rc != MOSQ_ERR_SUCCESS) return std::string("the credentials cannot be set: ") + mosquitto_strerror(rc);
  }
  return {};
}

bool Mqtt::connect(const std::string& will_topic, const std::string& will_payload) {
  // The Will travels inside the CONNECT packet, so it has to be set before every attempt, the
  // reconnects included. It goes out at QoS 1, not retained.
  int rc = mosquitto_will_set(mosq_, will_topic.c_str(), static_cast<int>(will_payload.size()), will_payload.data(), 1,
                              false);
  // Only the first attempt passes host, port and keepalive; the library remembers them for the
  // reconnects.
  if (rc == MOSQ_ERR_SUCCESS)
    rc = started_ ? mosquitto_reconnect_async(mosq_)
                  : mosquitto_connect_async(mosq_, config_.host.c_str(), static_cast<int>(config_.port),
                                            static_cast<int>(config_.keepalive));
  started_ = true;
  if (rc != MOSQ_ERR_SUCCESS) {
    // MOSQ_ERR_ERRNO only says that a system call failed; the cause is in errno.
    log_("cannot connect to " + broker_text(config_) + ": " +
         (rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc))));
    return false;
  }
  return true;
}

void Mqtt::disconnect() { mosquitto_disconnect(mosq_); }

// Gives -1 while there is no socket; poll() skips negative descriptors, so the loop can list it
// regardless.
int Mqtt::fd() const { return mosquitto_socket(mosq_); }
bool Mqtt::want_write() const { return mosquitto_want_write(mosq_); }
void Mqtt::read() { mosquitto_loop_read(mosq_, 1); }
void Mqtt::write() { mosquitto_loop_write(mosq_, 1); }
// Sends the keepalive pings and notices missing replies, so it must run about once a second even
// when the socket is quiet.
void Mqtt::misc() { mosquitto_loop_misc(mosq_); }

// True means the library accepted the message, not that the broker has acknowledged it.
bool Mqtt::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                   retain);
  if (rc != MOSQ_ERR_SUCCESS) log_("cannot publish to " + topic + ": " + mosquitto_strerror(rc));
  return rc == MOSQ_ERR_SUCCESS;
}

bool Mqtt::subscribe(const std::string& topic, int qos) {
  const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) log_("cannot subscribe to " + topic + ": " + mosquitto_strerror(rc));
  return rc == MOSQ_ERR_SUCCESS;
}

void Mqtt::on_connect(mosquitto*, void* self, int rc) {
  auto& mqtt = *static_cast<Mqtt*>(self);
  // On a refusal the connected handler is not called, so the node never takes the session as open.
  if (rc != 0) {
    mqtt.log_("the broker " + broker_text(mqtt.config_) + " refused the connection: " + mosquitto_connack_string(rc));
    mosquitto_disconnect(mqtt.mosq_);
    return;
  }
  mqtt.log_("connected to " + broker_text(mqtt.config_));
  mqtt.handlers_.connected();
}

void Mqtt::on_disconnect(mosquitto*, void* self, int rc) { static_cast<Mqtt*>(self)->handlers_.disconnected(rc); }

void Mqtt::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  // Built with the explicit length because Sparkplug payloads are binary and may hold zero bytes.
  // The copy is needed as the library frees the message after the callback.
  const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  static_cast<Mqtt*>(self)->handlers_.message(message->topic, payload);
}

}  // namespace spark
