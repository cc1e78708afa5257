// Nothing but the generated version record: the object the version-reader tests read.
extern "C" __attribute__((visibility("default"))) int QdVersionedMarker() { return 1; }
