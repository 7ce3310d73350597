/*
 * Test broker plugin: lets a test drive the system's MQTT clients without the
 * clients ever subscribing.
 *
 *   publish on  to/<client id>/<topic>   -> delivered to that client alone as <topic>
 *   publish on  kick/<client id>         -> that client is disconnected
 *   any other publish of a client        -> mirrored to from/<client id>/<topic>
 *   a client connects / disconnects      -> from/<client id>/$connected, from/<client id>/$disconnected
 *   publish on  tester/subscribed        -> the test side has subscribed to from/#: what was held
 *                                           back for it goes out (see below)
 *
 * The QoS of a forwarded message is the QoS it arrived with; MQTT 5
 * properties (user properties among them) travel with it.
 *
 * $connected is published when the broker asks the plugins to check the
 * client's user name and password, i.e. while the CONNECT is being accepted.
 * A client that is then refused shows $connected followed by $disconnected;
 * the payload of $connected is the user name the client presented ("" when
 * none), so a test can tell the attempts apart.
 *
 * Until a test client says it has subscribed (tester/subscribed), nothing on
 * from/ is published: a broker that was just (re)started may accept a system
 * client before the test side is back, and what that client said would reach
 * nobody. Those messages are held, in order and up to HOLD_LIMIT, and go out
 * when the tester's word comes in, except the events of the tester itself
 * (its own $connected, which it never saw before either). From then on every
 * message goes out at once.
 *
 * Runs on the broker's single thread; its only state is the held messages.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

static mosquitto_plugin_id_t *plugin_id = NULL;

#define HOLD_LIMIT 10000

struct held {
	struct held *next;
	char *sender;
	char *topic;
	void *payload;
	int payloadlen;
	int qos;
	mosquitto_property *props;
};

static int released = 0;
static struct held *held_first = NULL;
static struct held **held_end = &held_first;
static int held_count = 0;
static int held_dropped = 0;

static void free_held(struct held *h)
{
	free(h->sender);
	free(h->topic);
	free(h->payload);
	mosquitto_property_free_all(&h->props);
	free(h);
}

/* Publishes `topic` to the test side (it takes `props`), or holds it until the test side is there. */
static void publish_from(const char *sender, const char *topic, int payloadlen, const void *payload, int qos,
                         mosquitto_property *props)
{
	if(released){
		if(mosquitto_broker_publish_copy(NULL, topic, payloadlen, payload, qos, false, props) != MOSQ_ERR_SUCCESS){
			mosquitto_property_free_all(&props);
		}
		return;
	}
	struct held *h = held_count < HOLD_LIMIT ? calloc(1, sizeof(*h)) : NULL;
	if(h){
		h->sender = strdup(sender);
		h->topic = strdup(topic);
		h->payload = malloc(payloadlen > 0 ? (size_t)payloadlen : 1);
	}
	if(!h || !h->sender || !h->topic || !h->payload){
		if(h) free_held(h);
		mosquitto_property_free_all(&props);
		if(held_dropped++ == 0){
			mosquitto_log_printf(MOSQ_LOG_WARNING, "relay plugin: no room to hold %s for the tester: dropped "
			                     "(and whatever else comes before it subscribes)", topic);
		}
		return;
	}
	if(payloadlen > 0) memcpy(h->payload, payload, (size_t)payloadlen);
	h->payloadlen = payloadlen;
	h->qos = qos;
	h->props = props;
	*held_end = h;
	held_end = &h->next;
	held_count++;
}

/* The test side `tester` has subscribed: what was held goes out, in order. */
static void release_held(const char *tester)
{
	released = 1;
	struct held *h = held_first;
	held_first = NULL;
	held_end = &held_first;
	held_count = 0;
	while(h){
		struct held *next = h->next;
		if(strcmp(h->sender, tester) != 0){
			publish_from(h->sender, h->topic, h->payloadlen, h->payload, h->qos, h->props);
			h->props = NULL;
		}
		free_held(h);
		h = next;
	}
}

static void publish_event(const char *client_id, const char *what, const char *payload)
{
	size_t len = strlen(client_id) + strlen(what) + 8;
	char *topic = malloc(len);
	if(!topic) return;
	snprintf(topic, len, "from/%s/%s", client_id, what);
	publish_from(client_id, topic, (int)strlen(payload), payload, 1, NULL);
	free(topic);
}

static mosquitto_property *copy_props(const mosquitto_property *props)
{
	mosquitto_property *out = NULL;
	if(props && mosquitto_property_copy_all(&out, props) != MOSQ_ERR_SUCCESS){
		return NULL;
	}
	return out;
}

static int on_message(int event, void *event_data, void *userdata)
{
	struct mosquitto_evt_message *ed = event_data;
	const char *topic = ed->topic;
	const char *sender = mosquitto_client_id(ed->client);
	(void)event;
	(void)userdata;

	if(!topic || !sender) return MOSQ_ERR_SUCCESS;

	if(strncmp(topic, "to/", 3) == 0){
		const char *cid = topic + 3;
		const char *slash = strchr(cid, '/');
		if(!slash || slash == cid || slash[1] == '\0') return MOSQ_ERR_SUCCESS;
		size_t cid_len = (size_t)(slash - cid);
		char *target = malloc(cid_len + 1);
		if(!target) return MOSQ_ERR_SUCCESS;
		memcpy(target, cid, cid_len);
		target[cid_len] = '\0';
		mosquitto_property *props = copy_props(ed->properties);
		int rc = mosquitto_broker_publish_copy(target, slash + 1, (int)ed->payloadlen, ed->payload,
		                                       ed->qos, false, props);
		if(rc != MOSQ_ERR_SUCCESS) mosquitto_property_free_all(&props);
		free(target);
		return MOSQ_ERR_SUCCESS;
	}
	if(strncmp(topic, "kick/", 5) == 0){
		if(topic[5] != '\0') mosquitto_kick_client_by_clientid(topic + 5, false);
		return MOSQ_ERR_SUCCESS;
	}
	if(strncmp(topic, "from/", 5) == 0){
		return MOSQ_ERR_SUCCESS;
	}
	if(strcmp(topic, "tester/subscribed") == 0){
		if(!released) release_held(sender);
		return MOSQ_ERR_SUCCESS;
	}

	size_t len = strlen(sender) + strlen(topic) + 8;
	char *mirror = malloc(len);
	if(!mirror) return MOSQ_ERR_SUCCESS;
	snprintf(mirror, len, "from/%s/%s", sender, topic);
	publish_from(sender, mirror, (int)ed->payloadlen, ed->payload, ed->qos, copy_props(ed->properties));
	free(mirror);
	return MOSQ_ERR_SUCCESS;
}

static int on_basic_auth(int event, void *event_data, void *userdata)
{
	struct mosquitto_evt_basic_auth *ed = event_data;
	const char *cid = mosquitto_client_id(ed->client);
	(void)event;
	(void)userdata;
	if(cid) publish_event(cid, "$connected", ed->username ? ed->username : "");
	return MOSQ_ERR_PLUGIN_DEFER;
}

static int on_disconnect(int event, void *event_data, void *userdata)
{
	struct mosquitto_evt_disconnect *ed = event_data;
	const char *cid = mosquitto_client_id(ed->client);
	char reason[16];
	(void)event;
	(void)userdata;
	if(!cid) return MOSQ_ERR_SUCCESS;
	snprintf(reason, sizeof(reason), "%d", ed->reason);
	publish_event(cid, "$disconnected", reason);
	return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_version(int supported_version_count, const int *supported_versions)
{
	for(int i = 0; i < supported_version_count; i++){
		if(supported_versions[i] == 5) return 5;
	}
	return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t *identifier, void **userdata, struct mosquitto_opt *options,
                          int option_count)
{
	(void)userdata;
	(void)options;
	(void)option_count;
	plugin_id = identifier;
	int rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_MESSAGE, on_message, NULL, NULL);
	if(rc) return rc;
	rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL, NULL);
	if(rc) return rc;
	return mosquitto_callback_register(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, NULL, NULL);
}

int mosquitto_plugin_cleanup(void *userdata, struct mosquitto_opt *options, int option_count)
{
	(void)userdata;
	(void)options;
	(void)option_count;
	mosquitto_callback_unregister(plugin_id, MOSQ_EVT_MESSAGE, on_message, NULL);
	mosquitto_callback_unregister(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL);
	mosquitto_callback_unregister(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, NULL);
	while(held_first){
		struct held *next = held_first->next;
		free_held(held_first);
		held_first = next;
	}
	held_end = &held_first;
	held_count = 0;
	return MOSQ_ERR_SUCCESS;
}
