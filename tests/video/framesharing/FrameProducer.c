/* A PipeWire video producer apart from Veltrin, as another program on the machine would be:
 * it publishes a "Video/Source" stream offering one raw video format only, and sends frames
 * until it is ended.
 *
 *   veltrin_frame_producer NODE-NAME FORMAT
 *
 * FORMAT is one of BGRA, I420, RGBx, GRAY8. The pictures are 64 × 36, mid grey. */

#include <stdio.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

/* What the timer callback needs; it lives on main's stack, which outlasts the loop that runs the
   callback. */
struct producer {
    struct pw_main_loop* loop;
    struct pw_stream* stream;
};

/* Runs on the main loop at each timer tick and sends one picture. */
static void on_timer(void* data, uint64_t expirations) {
    (void)expirations;
    struct producer* p = data;
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
    /* No buffer is free, for instance before a consumer is linked, so this tick is skipped and the
       next tries again. */
    if (!buffer) return;
    struct spa_data* d = &buffer->buffer->datas[0];
    if (d->data) {
        /* Fills the whole buffer whatever the format: 128 is mid grey for luma and neutral for
           I420 chroma. In BGRA the alpha byte becomes 128 as well. */
        memset(d->data, 128, d->maxsize);
        d->chunk->offset = 0;
        d->chunk->size = d->maxsize;
        d->chunk->stride = 0;
    }
    pw_stream_queue_buffer(p->stream, buffer);
    /* The stream drives its graph, so queueing alone starts no cycle; this trigger does, and must
       follow the queueing. */
    pw_stream_trigger_process(p->stream);
}

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        enum spa_video_format format;
    } formats[] = {{"BGRA", SPA_VIDEO_FORMAT_BGRA},
                   {"I420", SPA_VIDEO_FORMAT_I420},
                   {"RGBx", SPA_VIDEO_FORMAT_RGBx},
                   {"GRAY8", SPA_VIDEO_FORMAT_GRAY8}};
    enum spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
    /* With a wrong argument count the loop never runs, so the format stays unknown and the usage
       text covers both mistakes. */
    for (size_t i = 0; argc == 3 && i < sizeof formats / sizeof formats[0]; ++i)
        if (strcmp(argv[2], formats[i].name) == 0) format = formats[i].format;
    if (format == SPA_VIDEO_FORMAT_UNKNOWN) {
        fprintf(stderr, "usage: %s NODE-NAME BGRA|I420|RGBx|GRAY8\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    struct producer p = {0};
    p.loop = pw_main_loop_new(NULL);
    struct pw_context* context = pw_context_new(pw_main_loop_get_loop(p.loop), NULL, 0);
    struct pw_core* core = pw_context_connect(context, NULL, 0);
    if (!core) {
        fprintf(stderr, "no PipeWire daemon\n");
        return 2;
    }
    /* The stream takes ownership of these properties, so they are not freed here. The node name is
       what a test searches for in the server list. */
    struct pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, argv[1], PW_KEY_NODE_DESCRIPTION,
                          argv[1], PW_KEY_APP_NAME, "Frame Producer", NULL);
    p.stream = pw_stream_new(core, argv[1], props);
    uint8_t buffer[512];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    /* Format and size are single values, not choices, so a consumer that cannot read this format
       has nothing else to agree on. The pod lies in `buffer`, which must stay in scope until the
       connect call. */
    const struct spa_pod* params[1] = {spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(64, 36)), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&SPA_FRACTION(30, 1)))};
    /* Without the autoconnect flag the producer waits for others to link to it. Mapping the
       buffers lets on_timer write through d->data. */
    pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS,
                      params, 1);
    struct spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(p.loop), on_timer, &p);
    /* 33 ms gives about 30.3 ticks a second, close to the 30/1 offered. */
    struct timespec period = {0, 33 * 1000 * 1000};
    /* The period serves as first delay and as repeat interval; a zero interval would fire only
       once. */
    pw_loop_update_timer(pw_main_loop_get_loop(p.loop), timer, &period, &period, false);
    /* Nothing here quits the loop, so the process runs until it is ended from outside. */
    pw_main_loop_run(p.loop);
    return 0;
}
