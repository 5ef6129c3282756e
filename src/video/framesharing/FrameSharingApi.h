#pragma once
/* The C interface between Veltrin and a frame-sharing backend loaded at run time.
 *
 * A backend is a shared library exporting one function, vfs_backend_v1, that returns a table
 * of functions: a directory of the servers on the machine, publishing servers and pulling
 * clients. Frames are CPU pictures: 8-bit BGRA rows, a row stride, and a flag saying the rows
 * are stored bottom-up. The application reaches a backend only through this table, so it starts
 * and runs without one; frame sharing is then reported unavailable.
 *
 * Threads: every function may be called from any thread. A client's frame signal runs on a
 * thread of the backend and must only queue work; it is never called once client_destroy has
 * returned. Between client_lock_frame and client_unlock_frame the frame's rows stay valid and
 * unchanged; the backend may skip newer frames meanwhile, never tear the locked one.
 *
 * Limits: a frame's width and height are 1 ... VFS_MAX_DIMENSION and its stride is at least
 * width x 4; a backend refuses other frames, and the application checks again what it gets.
 * Texts are UTF-8.
 *
 * Versions: a later version only appends functions to the table; the application reads an
 * appended function only from a backend whose abi_version has it (version 1 ends at
 * client_destroy). */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VFS_ABI_VERSION 2u
#define VFS_ABI_VERSION_OLDEST 1u
#define VFS_MAX_DIMENSION 8192
#define VFS_ENTRY_SYMBOL "vfs_backend_v1"

typedef struct vfs_server vfs_server;
typedef struct vfs_client vfs_client;

typedef struct vfs_frame {
    const uint8_t* data;  /* first stored row */
    int32_t width;
    int32_t height;
    int32_t bytes_per_row;
    int32_t flipped;      /* non-zero: the first stored row is the picture's bottom row */
    uint64_t sequence;    /* rises with every frame a client receives */
} vfs_frame;

/* One directory entry: the server's identifier (unique for as long as the server lives, never
 * reused by a later server), its name and the publishing application's name (both may be ""). */
typedef void (*vfs_server_visitor)(void* context, const char* uuid, const char* name, const char* app_name);
typedef void (*vfs_frame_signal)(void* context);

/* What a server is doing (server_status). */
#define VFS_SERVER_SENDING 0   /* published, a client takes its frames */
#define VFS_SERVER_WAITING 1   /* published under its name, no client linked */
#define VFS_SERVER_NO_DAEMON 2 /* the sharing service is gone or cannot be reached; the server is
                                * published again under its name when it comes back */
#define VFS_SERVER_REFUSED 3   /* the sharing service refused the server */

/* What a client is receiving (client_status). */
#define VFS_CLIENT_OK 0         /* connected; frames arrive when the server sends them */
#define VFS_CLIENT_GONE 1       /* the server has gone or the connection broke for good */
#define VFS_CLIENT_UNREADABLE 2 /* the server offers no picture format the backend can read */

typedef struct vfs_backend {
    uint32_t abi_version; /* VFS_ABI_VERSION */

    /* Calls visit once per server, in the directory's order; returns the number of servers. */
    int (*list_servers)(vfs_server_visitor visit, void* context);

    /* A server publishing under `name`, or NULL when the backend refuses it or the sharing
     * service cannot be reached (server_status(NULL) then says which). */
    vfs_server* (*server_create)(const char* name);
    /* Copies one frame out to the server's clients; 0 when taken, negative when dropped: no
     * client linked, the picture's new size not yet taken by the clients, or the sharing
     * service gone (server_status says which). A new size is offered to the clients. */
    int (*server_publish)(vfs_server* server, const vfs_frame* frame);
    int (*server_has_clients)(vfs_server* server);
    void (*server_destroy)(vfs_server* server);

    /* A client of the server with identifier `uuid`, or NULL when no such server is listed or the
     * backend refuses. `signal` (may be NULL) is called whenever a new frame has arrived. */
    vfs_client* (*client_create)(const char* uuid, vfs_frame_signal signal, void* context);
    /* Zero once the server has gone or the connection broke for good. */
    int (*client_is_valid)(vfs_client* client);
    /* 1 and the newest frame, locked, when one has arrived since the last lock; else 0 and
     * nothing locked. */
    int (*client_lock_frame)(vfs_client* client, vfs_frame* frame);
    void (*client_unlock_frame)(vfs_client* client);
    void (*client_destroy)(vfs_client* client);

    /* Version 2. */

    /* Offers clients the size of the pictures to come, before the first is published (a
     * client that connects then is given that size at once). */
    void (*server_offer_size)(vfs_server* server, int32_t width, int32_t height);
    /* One of VFS_SERVER_*. With server NULL: why the last server_create returned NULL
     * (VFS_SERVER_NO_DAEMON or VFS_SERVER_REFUSED). */
    int (*server_status)(vfs_server* server);
    /* One of VFS_CLIENT_*. */
    int (*client_status)(vfs_client* client);
} vfs_backend;

typedef const vfs_backend* (*vfs_backend_entry)(void);

#ifdef __cplusplus
}
#endif
