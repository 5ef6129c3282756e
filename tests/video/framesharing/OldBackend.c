/* A shared library that loads but is not a frame-sharing backend of our interface version:
 * it lacks the entry symbol, as an older backend would. */
int vfs_old_backend_marker(void) { return 1; }
