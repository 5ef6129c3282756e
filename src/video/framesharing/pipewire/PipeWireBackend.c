/* The PipeWire frame-sharing backend: the interface of FrameSharingApi.h over PipeWire video
 * streams, built as its own shared library and loaded by the application at run time.
 *
 * - A server is an output stream of media class "Video/Source" (role "Camera", so camera
 *   portals and PipeWire-aware programs see it as a camera) that drives its own graph: every
 *   published frame triggers one graph cycle, so the frame rate is the publisher's.
 * - The directory is the daemon's registry: the nodes of class "Video/Source", named by their
 *   object serial (never reused while the daemon runs), each with the name of the application
 *   that publishes it (the node's own, else its client's: a stream's node does not carry it). Nodes of devices (cameras, and our own
 *   virtual cameras, that the session manager exposes) are left out: they are cameras, not
 *   programs' pictures, and are reached as cameras.
 * - A client is an input stream offering BGRA or BGRx in any size up to the cap. It links
 *   itself to its server through the daemon's link factory once both ports exist, so it works
 *   with a session manager and without one alike (it never asks to be linked automatically).
 *
 * Both sides map the daemon's shared buffers: alpha bytes travel untouched.
 *
 * The daemon may go away under a running show (a desktop restarts it). The connection is then
 * dropped with every stream on it: servers report the daemon gone and keep their names, and
 * are published again under them as soon as a new daemon answers (tried every RETRY_MSEC);
 * clients of the old daemon stay invalid. Directory identifiers carry the daemon's instance
 * cookie next to the node's serial, so a restarted daemon's reused serials never name a
 * server of the old one.
 *
 * Threads: one PipeWire thread loop per process runs every stream; callers take its lock for
 * each call. A publisher copies its frame straight into a buffer of the daemon's under that
 * lock (one copy). A client's frame is copied out of the daemon's buffer into the client's
 * slot, guarded by a mutex that the loop only try-locks: while the application reads the slot,
 * newer frames are skipped, never torn. Memory is allocated when a format is negotiated, never
 * per frame. */

#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include "video/framesharing/FrameSharingApi.h"

#define VFS_EXPORT __attribute__((visibility("default")))
#define DEFAULT_WIDTH 1920
#define DEFAULT_HEIGHT 1080
#define WAIT_SECONDS 2
#define RETRY_MSEC 250
#define APPLICATION_NAME "Veltrin"

/* ---------------------------------------------------------------- registry ---- */

struct node_entry {
    uint32_t id;
    uint64_t serial;
    char* name;
    char* description;
    char* app_name;
    int is_video_source;
    int is_device; /* a camera the session manager exposes, not a program's picture */
    uint32_t client_id; /* the connection that made it, SPA_ID_INVALID when not known */
    struct pw_proxy* proxy; /* bound for its full properties (application name) */
    struct spa_hook listener;
    struct node_entry* next;
};

/* A connection to the daemon and the name of its application. */
struct program_entry {
    uint32_t id;
    char* app_name;
    struct program_entry* next;
};

struct port_entry {
    uint32_t id;
    uint32_t node_id;
    int is_output;
    struct port_entry* next;
};

struct vfs_client {
    struct pw_stream* stream; /* NULL once the daemon has gone */
    struct spa_hook listener;
    uint32_t target_id;
    struct pw_proxy* link;
    struct spa_hook link_listener;
    atomic_int valid;
    atomic_int unreadable; /* the link to the server failed to agree a format */
    vfs_frame_signal signal;
    void* context;

    /* Loop thread only. */
    int32_t format_width, format_height;
    int format_ok;
    int format_opaque; /* BGRx: the fourth byte is padding, delivered as opaque alpha */

    pthread_mutex_t lock; /* guards the slot below */
    uint8_t* slot;
    size_t slot_size;
    int32_t width, height;
    uint64_t sequence, locked_sequence;

    struct vfs_client* next;
};

struct vfs_server {
    char* name;
    struct pw_stream* stream; /* NULL while the daemon is gone */
    struct spa_hook listener;

    /* Under the loop lock. */
    int32_t format_width, format_height; /* negotiated, 0 before */
    int32_t wanted_width, wanted_height; /* the size offered to clients */
    int negotiated; /* a format is agreed with a linked client */
    int streaming;  /* the node runs: at least one client is linked and active */
    uint64_t sequence;
    /* negotiated and streaming: frames are copied only then. The daemon pauses the node when
     * its last link goes, so a client that leaves turns this off. */
    atomic_int has_clients;

    struct vfs_server* next;
};

static struct {
    pthread_mutex_t init_lock;
    int initialized;
    struct pw_thread_loop* loop;
    struct pw_context* context;
    struct pw_core* core;
    struct spa_hook core_listener;
    struct pw_registry* registry;
    struct spa_hook registry_listener;
    atomic_int broken; /* written on the loop; read anywhere */
    struct spa_source* recovery; /* timer: drops a broken connection, then connects again */
    uint32_t cookie;             /* the connected daemon's instance */
    atomic_int create_failure;   /* VFS_SERVER_* of the last refused server_create */
    int sync_seq;
    int synced;
    struct node_entry* nodes;
    struct port_entry* ports;
    struct program_entry* programs;
    struct vfs_client* clients;
    struct vfs_server* servers;
} g = {.init_lock = PTHREAD_MUTEX_INITIALIZER};

static void replace_text(char** field, const char* text) {
    if (!text) return;
    free(*field);
    *field = strdup(text);
}

static void try_link(struct vfs_client* client);

static void try_link_all(void) {
    for (struct vfs_client* c = g.clients; c; c = c->next) try_link(c);
}

static void node_apply_props(struct node_entry* node, const struct spa_dict* props) {
    if (!props) return;
    const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (media_class) node->is_video_source = strcmp(media_class, "Video/Source") == 0;
    if (spa_dict_lookup(props, PW_KEY_DEVICE_ID)) node->is_device = 1;
    replace_text(&node->name, spa_dict_lookup(props, PW_KEY_NODE_NAME));
    replace_text(&node->description, spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION));
    replace_text(&node->app_name, spa_dict_lookup(props, PW_KEY_APP_NAME));
    const char* client = spa_dict_lookup(props, PW_KEY_CLIENT_ID);
    if (client) node->client_id = (uint32_t)strtoul(client, NULL, 10);
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    if (serial) node->serial = strtoull(serial, NULL, 10);
}

static void on_node_info(void* data, const struct pw_node_info* info) {
    struct node_entry* node = data;
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) node_apply_props(node, info->props);
}

static const struct pw_node_events node_events = {
    PW_VERSION_NODE_EVENTS,
    .info = on_node_info,
};

static void on_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                      const struct spa_dict* props) {
    (void)data;
    (void)permissions;
    (void)version;
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        struct node_entry* node = calloc(1, sizeof *node);
        if (!node) return;
        node->id = id;
        node->serial = id;
        node->client_id = SPA_ID_INVALID;
        node_apply_props(node, props);
        node->proxy = pw_registry_bind(g.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0);
        if (node->proxy) pw_proxy_add_object_listener(node->proxy, &node->listener, &node_events, node);
        node->next = g.nodes;
        g.nodes = node;
    } else if (strcmp(type, PW_TYPE_INTERFACE_Client) == 0 && props) {
        const char* app_name = spa_dict_lookup(props, PW_KEY_APP_NAME);
        if (!app_name) return;
        struct program_entry* program = calloc(1, sizeof *program);
        if (!program) return;
        program->id = id;
        program->app_name = strdup(app_name);
        if (!program->app_name) {
            free(program);
            return;
        }
        program->next = g.programs;
        g.programs = program;
    } else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0 && props) {
        const char* node_id = spa_dict_lookup(props, PW_KEY_NODE_ID);
        const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
        if (!node_id || !direction) return;
        struct port_entry* port = calloc(1, sizeof *port);
        if (!port) return;
        port->id = id;
        port->node_id = (uint32_t)strtoul(node_id, NULL, 10);
        port->is_output = strcmp(direction, "out") == 0;
        port->next = g.ports;
        g.ports = port;
        try_link_all();
    }
}

static void free_node(struct node_entry* node) {
    if (node->proxy) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
    }
    free(node->name);
    free(node->description);
    free(node->app_name);
    free(node);
}

static void on_global_remove(void* data, uint32_t id) {
    (void)data;
    for (struct node_entry** n = &g.nodes; *n; n = &(*n)->next) {
        if ((*n)->id != id) continue;
        struct node_entry* gone = *n;
        *n = gone->next;
        free_node(gone);
        for (struct vfs_client* c = g.clients; c; c = c->next)
            if (c->target_id == id) atomic_store(&c->valid, 0);
        break;
    }
    for (struct port_entry** p = &g.ports; *p; p = &(*p)->next) {
        if ((*p)->id != id) continue;
        struct port_entry* gone = *p;
        *p = gone->next;
        free(gone);
        break;
    }
    for (struct program_entry** p = &g.programs; *p; p = &(*p)->next) {
        if ((*p)->id != id) continue;
        struct program_entry* gone = *p;
        *p = gone->next;
        free(gone->app_name);
        free(gone);
        break;
    }
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = on_global,
    .global_remove = on_global_remove,
};

static void on_core_done(void* data, uint32_t id, int seq) {
    (void)data;
    if (id == PW_ID_CORE && seq == g.sync_seq) {
        g.synced = 1;
        pw_thread_loop_signal(g.loop, false);
    }
}

static void schedule_recovery(int64_t nsec) {
    struct timespec value = {nsec / SPA_NSEC_PER_SEC, nsec % SPA_NSEC_PER_SEC};
    pw_loop_update_timer(pw_thread_loop_get_loop(g.loop), g.recovery, &value, NULL, false);
}

static void on_core_info(void* data, const struct pw_core_info* info) {
    (void)data;
    g.cookie = info->cookie;
}

static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message) {
    (void)data;
    (void)seq;
    (void)message;
    if (id == PW_ID_CORE && res == -EPIPE) {
        g.broken = 1;
        for (struct vfs_client* c = g.clients; c; c = c->next) atomic_store(&c->valid, 0);
        for (struct vfs_server* s = g.servers; s; s = s->next) atomic_store(&s->has_clients, 0);
        /* The connection is dropped outside its own event. */
        schedule_recovery(1);
        pw_thread_loop_signal(g.loop, false);
    }
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .info = on_core_info,
    .done = on_core_done,
    .error = on_core_error,
};

/* Waits (loop locked) for *flag, a broken connection or the deadline, whichever comes first. */
static void wait_until(const int* flag) {
    struct timespec deadline;
    pw_thread_loop_get_time(g.loop, &deadline, (int64_t)WAIT_SECONDS * SPA_NSEC_PER_SEC);
    while (!*flag && !g.broken)
        if (pw_thread_loop_timed_wait_full(g.loop, &deadline) != 0) break;
}

/* Waits (loop locked) until the daemon has answered everything asked so far, at most a few
 * seconds; false when the connection broke or the daemon did not answer. */
static int roundtrip(void) {
    g.synced = 0;
    g.sync_seq = pw_core_sync(g.core, PW_ID_CORE, g.sync_seq);
    wait_until(&g.synced);
    return g.synced && !g.broken;
}

static void disconnect_core(void) {
    if (g.registry) {
        spa_hook_remove(&g.registry_listener);
        pw_proxy_destroy((struct pw_proxy*)g.registry);
        g.registry = NULL;
    }
    while (g.nodes) {
        struct node_entry* next = g.nodes->next;
        free_node(g.nodes);
        g.nodes = next;
    }
    while (g.ports) {
        struct port_entry* next = g.ports->next;
        free(g.ports);
        g.ports = next;
    }
    while (g.programs) {
        struct program_entry* next = g.programs->next;
        free(g.programs->app_name);
        free(g.programs);
        g.programs = next;
    }
    if (g.core) {
        spa_hook_remove(&g.core_listener);
        pw_core_disconnect(g.core);
        g.core = NULL;
    }
    g.cookie = 0;
}

static int server_connect_stream(struct vfs_server* server);
static void server_drop_stream(struct vfs_server* server);
static void client_drop_stream(struct vfs_client* client);

/* Drops a broken connection with every stream on it (loop locked). */
static void drop_connection(void) {
    for (struct vfs_server* s = g.servers; s; s = s->next) server_drop_stream(s);
    for (struct vfs_client* c = g.clients; c; c = c->next) client_drop_stream(c);
    disconnect_core();
}

/* Connects to the daemon and publishes every server that lost its stream again (loop locked;
 * does not wait for the daemon's answers, so the loop may call it). */
static int connect_core(void) {
    g.broken = 0;
    g.core = pw_context_connect(g.context, NULL, 0);
    if (!g.core) return 0;
    pw_core_add_listener(g.core, &g.core_listener, &core_events, NULL);
    g.registry = pw_core_get_registry(g.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(g.registry, &g.registry_listener, &registry_events, NULL);
    for (struct vfs_server* s = g.servers; s; s = s->next)
        if (!s->stream) server_connect_stream(s);
    return 1;
}

/* On the loop: a broken connection is dropped; while servers wait for a daemon, one is tried
 * every RETRY_MSEC. */
static void on_recovery(void* data, uint64_t expirations) {
    (void)data;
    (void)expirations;
    if (g.core && g.broken) drop_connection();
    if (!g.core && g.servers && !connect_core()) schedule_recovery((int64_t)RETRY_MSEC * SPA_NSEC_PER_MSEC);
    pw_thread_loop_signal(g.loop, false);
}

/* Connects once per process (again after the daemon went away); returns with the loop locked
 * on success. */
static int lock_connected(void) {
    pthread_mutex_lock(&g.init_lock);
    if (!g.initialized) {
        pw_init(NULL, NULL);
        g.loop = pw_thread_loop_new("veltrin-share", NULL);
        /* Our connection carries the application's name, which the directories of every
         * program (ours too) report for our servers: the application tells its own outputs
         * from the sources it is offered by that name. */
        if (g.loop)
            g.context = pw_context_new(pw_thread_loop_get_loop(g.loop),
                                       pw_properties_new(PW_KEY_APP_NAME, APPLICATION_NAME, NULL), 0);
        if (g.loop) g.recovery = pw_loop_add_timer(pw_thread_loop_get_loop(g.loop), on_recovery, NULL);
        if (!g.loop || !g.context || !g.recovery || pw_thread_loop_start(g.loop) != 0) {
            pthread_mutex_unlock(&g.init_lock);
            return 0;
        }
        g.initialized = 1;
    }
    pthread_mutex_unlock(&g.init_lock);

    pw_thread_loop_lock(g.loop);
    if (g.core && g.broken) drop_connection();
    if (!g.core) {
        if (!connect_core()) {
            if (g.servers) schedule_recovery((int64_t)RETRY_MSEC * SPA_NSEC_PER_MSEC);
            pw_thread_loop_unlock(g.loop);
            return 0;
        }
        roundtrip(); /* the globals */
        roundtrip(); /* the bound nodes' properties */
    }
    if (g.broken) {
        pw_thread_loop_unlock(g.loop);
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------- directory --- */

static const char* app_name_of(const struct node_entry* node) {
    if (node->app_name) return node->app_name;
    for (const struct program_entry* p = g.programs; p; p = p->next)
        if (p->id == node->client_id) return p->app_name;
    return "";
}

static int list_servers(vfs_server_visitor visit, void* context) {
    if (!lock_connected()) return 0;
    roundtrip();
    roundtrip();
    int count = 0;
    char uuid[32];
    for (struct node_entry* n = g.nodes; n; n = n->next) {
        if (!n->is_video_source || n->is_device) continue;
        snprintf(uuid, sizeof uuid, "%" PRIu64 "-%08" PRIx32, n->serial, g.cookie);
        const char* name = n->description ? n->description : n->name;
        if (visit) visit(context, uuid, name ? name : "", app_name_of(n));
        ++count;
    }
    pw_thread_loop_unlock(g.loop);
    return count;
}

/* ---------------------------------------------------------------- formats ----- */

static const struct spa_pod* build_format(struct spa_pod_builder* b, int fixed, int32_t width, int32_t height) {
    struct spa_rectangle size = SPA_RECTANGLE((uint32_t)width, (uint32_t)height);
    struct spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    struct spa_rectangle largest = SPA_RECTANGLE(VFS_MAX_DIMENSION, VFS_MAX_DIMENSION);
    struct spa_fraction rate = SPA_FRACTION(30, 1);
    struct spa_fraction no_rate = SPA_FRACTION(0, 1);
    struct spa_fraction top_rate = SPA_FRACTION(1000, 1);
    if (fixed)
        return spa_pod_builder_add_object(
            b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate));
    return spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &no_rate, &top_rate));
}

/* Reads a negotiated format; 0 unless it is BGRA or BGRx within the size cap. */
static int parse_format(const struct spa_pod* param, int32_t* width, int32_t* height, int* opaque) {
    struct spa_video_info_raw info;
    uint32_t media_type, media_subtype;
    if (!param || spa_format_parse(param, &media_type, &media_subtype) < 0) return 0;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return 0;
    spa_zero(info);
    if (spa_format_video_raw_parse(param, &info) < 0) return 0;
    if (info.format != SPA_VIDEO_FORMAT_BGRA && info.format != SPA_VIDEO_FORMAT_BGRx) return 0;
    if (info.size.width < 1 || info.size.height < 1 || info.size.width > VFS_MAX_DIMENSION ||
        info.size.height > VFS_MAX_DIMENSION)
        return 0;
    *width = (int32_t)info.size.width;
    *height = (int32_t)info.size.height;
    if (opaque) *opaque = info.format == SPA_VIDEO_FORMAT_BGRx;
    return 1;
}

/* The buffers for a negotiated size; a publisher also offers the buffer header, which carries
 * each frame's presentation time to clients that ask for it (GStreamer's pipewiresrc does). */
static void set_buffer_params(struct pw_stream* stream, int32_t width, int32_t height, int with_header) {
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const int32_t stride = width * 4;
    const struct spa_pod* params[2];
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)));
    params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                           SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                           SPA_POD_Int(sizeof(struct spa_meta_header)));
    pw_stream_update_params(stream, params, with_header ? 2 : 1);
}

/* Reallocates `*memory` to `size` bytes; false (memory left as it was) when that fails. */
static int resize_memory(uint8_t** memory, size_t* capacity, size_t size) {
    if (*capacity >= size) return 1;
    uint8_t* grown = malloc(size);
    if (!grown) return 0;
    free(*memory);
    *memory = grown;
    *capacity = size;
    return 1;
}

/* ---------------------------------------------------------------- server ------ */

static void server_update_clients(struct vfs_server* server) {
    atomic_store(&server->has_clients, server->negotiated && server->streaming);
}

static void server_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    struct vfs_server* server = data;
    (void)old;
    (void)error;
    server->streaming = state == PW_STREAM_STATE_STREAMING;
    server_update_clients(server);
    pw_thread_loop_signal(g.loop, false);
}

static void server_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct vfs_server* server = data;
    if (id != SPA_PARAM_Format) return;
    int32_t width = 0, height = 0;
    const int ok = parse_format(param, &width, &height, NULL);
    server->negotiated = ok;
    server_update_clients(server);
    server->format_width = ok ? width : 0;
    server->format_height = ok ? height : 0;
    if (ok) set_buffer_params(server->stream, width, height, 1);
}

static const struct pw_stream_events server_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = server_state_changed,
    .param_changed = server_param_changed,
};

/* Offers clients one size (loop locked); linked clients agree on it again. Not every consumer
 * follows such a change (GStreamer's pipewiresrc keeps the size it first agreed on), so the
 * publisher offers its real size as early as it knows it. */
static void server_offer(struct vfs_server* server, int32_t width, int32_t height) {
    server->wanted_width = width;
    server->wanted_height = height;
    if (!server->stream) return;
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1] = {build_format(&b, 1, width, height)};
    pw_stream_update_params(server->stream, params, 1);
}

/* Makes the server's stream on the current connection, offering the size it has (loop
 * locked); 0 when the daemon refuses it at once. */
static int server_connect_stream(struct vfs_server* server) {
    server->negotiated = 0;
    server->streaming = 0;
    server->format_width = server->format_height = 0;
    atomic_store(&server->has_clients, 0);
    struct pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, server->name, PW_KEY_NODE_DESCRIPTION,
                          server->name, NULL);
    server->stream = pw_stream_new(g.core, server->name, props);
    if (!server->stream) return 0;
    pw_stream_add_listener(server->stream, &server->listener, &server_events, server);
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    /* A stream that offers no format at all leaves a consumer linked early with a failed link
     * that not every session manager makes again: until the size is known, a guess is
     * offered and given up for the real size later. */
    const struct spa_pod* params[1] = {build_format(&b, 1, server->wanted_width, server->wanted_height)};
    if (pw_stream_connect(server->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params, 1) != 0) {
        server_drop_stream(server);
        return 0;
    }
    return 1;
}

static void server_drop_stream(struct vfs_server* server) {
    if (!server->stream) return;
    spa_hook_remove(&server->listener);
    pw_stream_destroy(server->stream);
    server->stream = NULL;
    server->negotiated = server->streaming = 0;
    atomic_store(&server->has_clients, 0);
}

static vfs_server* server_create(const char* name) {
    if (!name || !*name) return NULL;
    if (!lock_connected()) {
        atomic_store(&g.create_failure, VFS_SERVER_NO_DAEMON);
        return NULL;
    }
    struct vfs_server* server = calloc(1, sizeof *server);
    if (server) {
        server->name = strdup(name);
        server->wanted_width = DEFAULT_WIDTH;
        server->wanted_height = DEFAULT_HEIGHT;
    }
    if (server && server->name && server_connect_stream(server)) {
        /* Listed in the directory once the daemon has made the node. */
        struct timespec deadline;
        pw_thread_loop_get_time(g.loop, &deadline, (int64_t)WAIT_SECONDS * SPA_NSEC_PER_SEC);
        while (pw_stream_get_state(server->stream, NULL) == PW_STREAM_STATE_CONNECTING && !g.broken)
            if (pw_thread_loop_timed_wait_full(g.loop, &deadline) != 0) break;
        if (pw_stream_get_state(server->stream, NULL) != PW_STREAM_STATE_ERROR && roundtrip()) {
            server->next = g.servers;
            g.servers = server;
            pw_thread_loop_unlock(g.loop);
            return server;
        }
        server_drop_stream(server);
    }
    atomic_store(&g.create_failure, g.broken ? VFS_SERVER_NO_DAEMON : VFS_SERVER_REFUSED);
    pw_thread_loop_unlock(g.loop);
    if (server) free(server->name);
    free(server);
    return NULL;
}

static int64_t monotonic_nsec(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * SPA_NSEC_PER_SEC + now.tv_nsec;
}

static int frame_is_sound(const vfs_frame* frame) {
    return frame && frame->data && frame->width >= 1 && frame->height >= 1 && frame->width <= VFS_MAX_DIMENSION &&
           frame->height <= VFS_MAX_DIMENSION && frame->bytes_per_row >= frame->width * 4;
}

static int size_is_sound(int32_t width, int32_t height) {
    return width >= 1 && height >= 1 && width <= VFS_MAX_DIMENSION && height <= VFS_MAX_DIMENSION;
}

static void server_offer_size(vfs_server* server, int32_t width, int32_t height) {
    if (!server || !size_is_sound(width, height)) return;
    pw_thread_loop_lock(g.loop);
    if (width != server->wanted_width || height != server->wanted_height) server_offer(server, width, height);
    pw_thread_loop_unlock(g.loop);
}

/* Copies the frame straight into a buffer of the daemon's (one copy, flipped upright on the
 * way when it is stored bottom-up), stamps it with the time of publishing on the daemon's
 * clock (CLOCK_MONOTONIC, what GStreamer's pipewiresrc takes as the buffer's time) and, when
 * the server drives its graph, runs one cycle. Without a linked client nothing is copied. */
static int server_publish(vfs_server* server, const vfs_frame* frame) {
    if (!server || !frame_is_sound(frame)) return -EINVAL;
    int result = -EAGAIN;
    pw_thread_loop_lock(g.loop);
    if (!server->stream || g.broken) {
        result = -ENOTCONN;
        /* The size goes with the server when it is published again. */
        server->wanted_width = frame->width;
        server->wanted_height = frame->height;
    } else if (frame->width != server->wanted_width || frame->height != server->wanted_height) {
        /* Frames are dropped until the clients have taken the new size. */
        server_offer(server, frame->width, frame->height);
    } else if (atomic_load(&server->has_clients) && frame->width == server->format_width &&
               frame->height == server->format_height) {
        struct pw_buffer* buffer = pw_stream_dequeue_buffer(server->stream);
        if (buffer) {
            struct spa_data* d = &buffer->buffer->datas[0];
            const size_t row = (size_t)frame->width * 4;
            const size_t size = row * (size_t)frame->height;
            if (d->data && d->maxsize >= size) {
                for (int32_t y = 0; y < frame->height; ++y) {
                    const int32_t from = frame->flipped ? frame->height - 1 - y : y;
                    memcpy((uint8_t*)d->data + row * (size_t)y,
                           frame->data + (size_t)frame->bytes_per_row * (size_t)from, row);
                }
                d->chunk->offset = 0;
                d->chunk->size = (uint32_t)size;
                d->chunk->stride = (int32_t)row;
                d->chunk->flags = 0;
                struct spa_meta_header* header =
                    spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof *header);
                if (header) {
                    header->flags = 0;
                    header->offset = 0;
                    header->pts = monotonic_nsec();
                    header->dts_offset = 0;
                    header->seq = server->sequence++;
                }
                result = 0;
            } else {
                d->chunk->size = 0;
            }
            pw_stream_queue_buffer(server->stream, buffer);
            if (result == 0 && pw_stream_is_driving(server->stream)) pw_stream_trigger_process(server->stream);
        }
    }
    pw_thread_loop_unlock(g.loop);
    return result;
}

static int server_has_clients(vfs_server* server) { return server && atomic_load(&server->has_clients); }

static int server_status(vfs_server* server) {
    if (!server) return atomic_load(&g.create_failure);
    pw_thread_loop_lock(g.loop);
    int status = VFS_SERVER_WAITING;
    if (!server->stream || g.broken) status = VFS_SERVER_NO_DAEMON;
    else if (pw_stream_get_state(server->stream, NULL) == PW_STREAM_STATE_ERROR) status = VFS_SERVER_REFUSED;
    else if (atomic_load(&server->has_clients)) status = VFS_SERVER_SENDING;
    pw_thread_loop_unlock(g.loop);
    return status;
}

static void server_destroy(vfs_server* server) {
    if (!server) return;
    pw_thread_loop_lock(g.loop);
    for (struct vfs_server** s = &g.servers; *s; s = &(*s)->next)
        if (*s == server) {
            *s = server->next;
            break;
        }
    server_drop_stream(server);
    pw_thread_loop_unlock(g.loop);
    free(server->name);
    free(server);
}

/* ---------------------------------------------------------------- client ------ */

static void on_link_info(void* data, const struct pw_link_info* info) {
    struct vfs_client* client = data;
    /* Our client takes any size, so a link that fails to agree has no format we read. */
    if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) && info->state == PW_LINK_STATE_ERROR)
        atomic_store(&client->unreadable, 1);
}

static const struct pw_link_events link_events = {
    PW_VERSION_LINK_EVENTS,
    .info = on_link_info,
};

static void try_link(struct vfs_client* client) {
    if (client->link || !client->stream || !atomic_load(&client->valid)) return;
    const uint32_t own = pw_stream_get_node_id(client->stream);
    if (own == SPA_ID_INVALID) return;
    uint32_t input = SPA_ID_INVALID, output = SPA_ID_INVALID;
    for (struct port_entry* p = g.ports; p; p = p->next) {
        if (p->node_id == own && !p->is_output) input = p->id;
        if (p->node_id == client->target_id && p->is_output) output = p->id;
    }
    if (input == SPA_ID_INVALID || output == SPA_ID_INVALID) return;
    char text[4][16];
    snprintf(text[0], sizeof text[0], "%u", client->target_id);
    snprintf(text[1], sizeof text[1], "%u", output);
    snprintf(text[2], sizeof text[2], "%u", own);
    snprintf(text[3], sizeof text[3], "%u", input);
    struct pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, text[0], PW_KEY_LINK_OUTPUT_PORT, text[1],
                                                    PW_KEY_LINK_INPUT_NODE, text[2], PW_KEY_LINK_INPUT_PORT, text[3],
                                                    PW_KEY_OBJECT_LINGER, "false", NULL);
    if (!props) return;
    client->link = pw_core_create_object(g.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                         &props->dict, 0);
    pw_properties_free(props);
    if (client->link) pw_proxy_add_object_listener(client->link, &client->link_listener, &link_events, client);
}

static void client_drop_stream(struct vfs_client* client) {
    atomic_store(&client->valid, 0);
    if (client->link) {
        spa_hook_remove(&client->link_listener);
        pw_proxy_destroy(client->link);
        client->link = NULL;
    }
    if (client->stream) {
        spa_hook_remove(&client->listener);
        pw_stream_destroy(client->stream);
        client->stream = NULL;
    }
}

static void client_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state,
                                 const char* error) {
    (void)old;
    (void)error;
    struct vfs_client* client = data;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) atomic_store(&client->valid, 0);
    try_link(client);
    pw_thread_loop_signal(g.loop, false);
}

static void client_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct vfs_client* client = data;
    if (id != SPA_PARAM_Format) return;
    int32_t width = 0, height = 0;
    client->format_ok = 0;
    if (!parse_format(param, &width, &height, &client->format_opaque)) return;
    pthread_mutex_lock(&client->lock);
    const int ok = resize_memory(&client->slot, &client->slot_size, (size_t)width * (size_t)height * 4);
    pthread_mutex_unlock(&client->lock);
    if (!ok) return;
    client->format_width = width;
    client->format_height = height;
    client->format_ok = 1;
    set_buffer_params(client->stream, width, height, 0);
}

static void client_process(void* data) {
    struct vfs_client* client = data;
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(client->stream);
    if (!buffer) return;
    int arrived = 0;
    const struct spa_data* d = &buffer->buffer->datas[0];
    if (client->format_ok && d->data && d->chunk) {
        /* The other side's stride and size are checked against the negotiated format. */
        const uint64_t width = (uint64_t)client->format_width, height = (uint64_t)client->format_height;
        const uint64_t row = width * 4;
        const uint64_t stride = d->chunk->stride > 0 ? (uint64_t)d->chunk->stride : row;
        const uint64_t needed = stride * (height - 1) + row;
        const uint64_t offset = d->chunk->offset;
        if (stride >= row && stride <= row + 4096 && d->chunk->size >= needed && offset + needed <= d->maxsize &&
            pthread_mutex_trylock(&client->lock) == 0) {
            const uint8_t* from = (const uint8_t*)d->data + offset;
            for (uint64_t y = 0; y < height; ++y) {
                uint8_t* to = client->slot + row * y;
                memcpy(to, from + stride * y, row);
                if (client->format_opaque)
                    for (uint64_t x = 3; x < row; x += 4) to[x] = 255;
            }
            client->width = client->format_width;
            client->height = client->format_height;
            ++client->sequence;
            pthread_mutex_unlock(&client->lock);
            arrived = 1;
        }
    }
    pw_stream_queue_buffer(client->stream, buffer);
    if (arrived && client->signal) client->signal(client->context);
}

static const struct pw_stream_events client_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = client_state_changed,
    .param_changed = client_param_changed,
    .process = client_process,
};

static vfs_client* client_create(const char* uuid, vfs_frame_signal signal, void* context) {
    if (!uuid || !*uuid) return NULL;
    char* end = NULL;
    const uint64_t serial = strtoull(uuid, &end, 10);
    if (!end || *end != '-' || !end[1]) return NULL;
    const char* cookie_text = end + 1;
    const unsigned long cookie = strtoul(cookie_text, &end, 16);
    if (!end || *end) return NULL;
    if (!lock_connected()) return NULL;
    roundtrip();
    roundtrip();
    struct node_entry* target = NULL;
    for (struct node_entry* n = g.nodes; n; n = n->next)
        if (n->is_video_source && !n->is_device && n->serial == serial && cookie == g.cookie) target = n;
    struct vfs_client* client = target ? calloc(1, sizeof *client) : NULL;
    if (!client) {
        pw_thread_loop_unlock(g.loop);
        return NULL;
    }
    pthread_mutex_init(&client->lock, NULL);
    client->target_id = target->id;
    client->signal = signal;
    client->context = context;
    atomic_store(&client->valid, 1);
    struct pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Camera", NULL);
    client->stream = pw_stream_new(g.core, "Veltrin frame-sharing client", props);
    if (client->stream) {
        pw_stream_add_listener(client->stream, &client->listener, &client_events, client);
        uint8_t buffer[1024];
        struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const struct spa_pod* params[1] = {build_format(&b, 0, DEFAULT_WIDTH, DEFAULT_HEIGHT)};
        client->next = g.clients;
        g.clients = client;
        if (pw_stream_connect(client->stream, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1) ==
            0) {
            roundtrip();
            try_link(client);
            pw_thread_loop_unlock(g.loop);
            return client;
        }
        g.clients = client->next;
        pw_stream_destroy(client->stream);
    }
    pw_thread_loop_unlock(g.loop);
    pthread_mutex_destroy(&client->lock);
    free(client);
    return NULL;
}

static int client_is_valid(vfs_client* client) { return client && atomic_load(&client->valid) && !g.broken; }

static int client_status(vfs_client* client) {
    if (!client_is_valid(client)) return VFS_CLIENT_GONE;
    return atomic_load(&client->unreadable) ? VFS_CLIENT_UNREADABLE : VFS_CLIENT_OK;
}

static int client_lock_frame(vfs_client* client, vfs_frame* frame) {
    if (!client || !frame) return 0;
    pthread_mutex_lock(&client->lock);
    if (client->sequence == 0 || client->sequence == client->locked_sequence) {
        pthread_mutex_unlock(&client->lock);
        return 0;
    }
    client->locked_sequence = client->sequence;
    frame->data = client->slot;
    frame->width = client->width;
    frame->height = client->height;
    frame->bytes_per_row = client->width * 4;
    frame->flipped = 0;
    frame->sequence = client->sequence;
    return 1; /* stays locked until client_unlock_frame */
}

static void client_unlock_frame(vfs_client* client) {
    if (client) pthread_mutex_unlock(&client->lock);
}

static void client_destroy(vfs_client* client) {
    if (!client) return;
    pw_thread_loop_lock(g.loop);
    for (struct vfs_client** c = &g.clients; *c; c = &(*c)->next)
        if (*c == client) {
            *c = client->next;
            break;
        }
    client_drop_stream(client);
    pw_thread_loop_unlock(g.loop);
    pthread_mutex_destroy(&client->lock);
    free(client->slot);
    free(client);
}

/* ---------------------------------------------------------------- entry ------- */

static const vfs_backend backend = {
    .abi_version = VFS_ABI_VERSION,
    .list_servers = list_servers,
    .server_create = server_create,
    .server_publish = server_publish,
    .server_has_clients = server_has_clients,
    .server_destroy = server_destroy,
    .client_create = client_create,
    .client_is_valid = client_is_valid,
    .client_lock_frame = client_lock_frame,
    .client_unlock_frame = client_unlock_frame,
    .client_destroy = client_destroy,
    .server_offer_size = server_offer_size,
    .server_status = server_status,
    .client_status = client_status,
};

VFS_EXPORT const vfs_backend* vfs_backend_v1(void) { return &backend; }
