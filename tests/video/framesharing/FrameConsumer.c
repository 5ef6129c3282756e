/* A PipeWire video consumer apart from Veltrin, as another program on the machine would be:
 * it asks for BGRA frames and the buffer header (timestamps), as GStreamer's pipewiresrc
 * does, from the node named on its command line, and checks what arrives.
 *
 *   veltrin_frame_consumer NODE-NAME FRAMES TOP-BGRA BOTTOM-BGRA [--link]
 *
 * TOP-BGRA and BOTTOM-BGRA are eight hex digits: the bytes expected (within 16) in every pixel
 * of the first and of the last row of every frame. With --link it links itself to the node through the daemon's link
 * factory (no session manager runs); otherwise it asks the session manager to connect it.
 * After FRAMES frames (or 20 s) it prints one line
 *   frames=N upright=N pts=N rising=0|1 width=W height=H formats=N
 * (formats: how many formats it was given, 1 when it never had to take another) and exits 0
 * when every frame was upright and stamped, else 1. */

#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

struct consumer {
    struct pw_main_loop* loop;
    struct pw_core* core;
    struct pw_registry* registry;
    struct spa_hook registry_listener;
    struct pw_stream* stream;
    struct spa_hook stream_listener;
    struct pw_proxy* link;
    const char* target;
    uint32_t target_id;
    uint32_t port_nodes[64]; /* the nodes that have announced a port */
    int port_count;
    int self_link;
    int wanted;
    uint8_t top[4], bottom[4];
    int32_t width, height;
    /* PipeWire may call on_process on its data thread as well as on the main loop's: the
     * picture's size and the counts are kept under this lock. */
    pthread_mutex_t lock;
    int frames, upright, stamped, rising, formats;
    int64_t last_pts;
};

static int parse_bgra(const char* text, uint8_t out[4]) {
    if (strlen(text) != 8) return 0;
    for (int i = 0; i < 4; ++i) {
        char byte[3] = {text[i * 2], text[i * 2 + 1], 0};
        char* end = NULL;
        out[i] = (uint8_t)strtoul(byte, &end, 16);
        if (*end) return 0;
    }
    return 1;
}

static int has_port(const struct consumer* c, uint32_t node) {
    for (int i = 0; i < c->port_count; ++i)
        if (c->port_nodes[i] == node) return 1;
    return 0;
}

static void try_link(struct consumer* c) {
    const uint32_t own = pw_stream_get_node_id(c->stream);
    if (!c->self_link || c->link || c->target_id == SPA_ID_INVALID || own == SPA_ID_INVALID) return;
    if (!has_port(c, own) || !has_port(c, c->target_id)) return;
    char output[16], input[16];
    snprintf(output, sizeof output, "%u", c->target_id);
    snprintf(input, sizeof input, "%u", own);
    struct pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, output, PW_KEY_LINK_INPUT_NODE, input,
                                                    PW_KEY_OBJECT_LINGER, "false", NULL);
    c->link = pw_core_create_object(c->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0);
    pw_properties_free(props);
}

static void on_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                      const struct spa_dict* props) {
    (void)permissions;
    (void)version;
    struct consumer* c = data;
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && props) {
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        if (name && strcmp(name, c->target) == 0) c->target_id = id;
    }
    /* Ports appear after their nodes; a link needs both nodes' ports. */
    if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0 && props) {
        const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
        if (node && c->port_count < 64) c->port_nodes[c->port_count++] = (uint32_t)strtoul(node, NULL, 10);
        try_link(c);
    }
}

static const struct pw_registry_events registry_events = {PW_VERSION_REGISTRY_EVENTS, .global = on_global};

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct consumer* c = data;
    if (id != SPA_PARAM_Format || !param) return;
    struct spa_video_info_raw info;
    const int bgra = spa_format_video_raw_parse(param, &info) >= 0 && info.format == SPA_VIDEO_FORMAT_BGRA;
    pthread_mutex_lock(&c->lock);
    c->width = bgra ? (int32_t)info.size.width : 0;
    c->height = bgra ? (int32_t)info.size.height : 0;
    ++c->formats;
    pthread_mutex_unlock(&c->lock);
    if (!bgra) return;
    uint8_t buffer[256];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1] = {spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header)))};
    pw_stream_update_params(c->stream, params, 1);
}

/* Within a small tolerance, so that a renderer's rounding does not count as a wrong picture. */
static int row_is(const uint8_t* row, int32_t width, const uint8_t bgra[4]) {
    for (int32_t x = 0; x < width; ++x)
        for (int c = 0; c < 4; ++c)
            if (abs((int)row[x * 4 + c] - (int)bgra[c]) > 16) return 0;
    return 1;
}

static void on_process(void* data) {
    struct consumer* c = data;
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(c->stream);
    if (!buffer) return;
    pthread_mutex_lock(&c->lock);
    const struct spa_data* d = &buffer->buffer->datas[0];
    if (c->width > 0 && d->data && d->chunk && d->chunk->size > 0) {
        const int32_t stride = d->chunk->stride > 0 ? d->chunk->stride : c->width * 4;
        const uint8_t* first = (const uint8_t*)d->data + d->chunk->offset;
        if ((uint64_t)stride * (uint64_t)(c->height - 1) + (uint64_t)c->width * 4 <= d->chunk->size) {
            ++c->frames;
            if (row_is(first, c->width, c->top) &&
                row_is(first + (size_t)stride * (size_t)(c->height - 1), c->width, c->bottom))
                ++c->upright;
            const struct spa_meta_header* h = spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof *h);
            if (h && h->pts >= 0) {
                if (c->stamped > 0 && h->pts <= c->last_pts) c->rising = 0;
                c->last_pts = h->pts;
                ++c->stamped;
            }
        }
    }
    const int done = c->frames >= c->wanted;
    pthread_mutex_unlock(&c->lock);
    pw_stream_queue_buffer(c->stream, buffer);
    if (done) pw_main_loop_quit(c->loop);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    (void)old;
    (void)state;
    (void)error;
    try_link(data);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void on_timeout(void* data, uint64_t expirations) {
    (void)expirations;
    pw_main_loop_quit(((struct consumer*)data)->loop);
}

int main(int argc, char** argv) {
    struct consumer c = {.target_id = SPA_ID_INVALID, .rising = 1, .lock = PTHREAD_MUTEX_INITIALIZER};
    if (argc < 5 || !parse_bgra(argv[3], c.top) || !parse_bgra(argv[4], c.bottom)) {
        fprintf(stderr, "usage: %s NODE-NAME FRAMES TOP-BGRA BOTTOM-BGRA [--link]\n", argv[0]);
        return 2;
    }
    c.target = argv[1];
    c.wanted = atoi(argv[2]);
    c.self_link = argc > 5 && strcmp(argv[5], "--link") == 0;
    pw_init(&argc, &argv);
    c.loop = pw_main_loop_new(NULL);
    struct pw_context* context = pw_context_new(pw_main_loop_get_loop(c.loop), NULL, 0);
    c.core = pw_context_connect(context, NULL, 0);
    if (!c.core) {
        fprintf(stderr, "no PipeWire daemon\n");
        return 2;
    }
    c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(c.registry, &c.registry_listener, &registry_events, &c);

    struct pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, c.target, NULL);
    c.stream = pw_stream_new(c.core, "frame consumer", props);
    pw_stream_add_listener(c.stream, &c.stream_listener, &stream_events, &c);
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1] = {spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(320, 240), &SPA_RECTANGLE(1, 1), &SPA_RECTANGLE(8192, 8192)),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(0, 1), &SPA_FRACTION(0, 1), &SPA_FRACTION(1000, 1)))};
    const enum pw_stream_flags flags =
        PW_STREAM_FLAG_MAP_BUFFERS | (c.self_link ? 0 : PW_STREAM_FLAG_AUTOCONNECT);
    pw_stream_connect(c.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);

    struct spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(c.loop), on_timeout, &c);
    struct timespec timeout = {20, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(c.loop), timer, &timeout, NULL, false);
    pw_main_loop_run(c.loop);

    pthread_mutex_lock(&c.lock);
    printf("frames=%d upright=%d pts=%d rising=%d width=%d height=%d formats=%d\n", c.frames, c.upright, c.stamped,
           c.rising, c.width, c.height, c.formats);
    fflush(stdout);
    const int ok = c.frames >= c.wanted && c.upright == c.frames && c.stamped == c.frames && c.rising;
    pthread_mutex_unlock(&c.lock);
    if (c.link) pw_proxy_destroy(c.link);
    pw_stream_destroy(c.stream);
    pw_proxy_destroy((struct pw_proxy*)c.registry);
    pw_core_disconnect(c.core);
    pw_context_destroy(context);
    pw_main_loop_destroy(c.loop);
    return ok ? 0 : 1;
}
