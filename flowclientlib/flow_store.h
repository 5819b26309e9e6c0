// The flow store: one flow field a frame, kept by the flow-driven plug-ins
// as <home>/flow_store/flowa_NNNN.tkx (four float channels, lossless). A
// file holds the flow of one pair of input frames, and its number is the
// pair's second frame: the flow between frames n and n + 1 is file n + 1
// (so host frame 0 and its successor are flowa_0001). Every plug-in names
// the pair it writes or reads through flow_store_pair_file_name, so that a
// flow saved by one is found by every other for the same two frames,
// whichever frame of its own each effect draws with it. The first flow
// saved makes the directory (flow_store_make_directory).
#ifndef FLOW_STORE_H
#define FLOW_STORE_H

constexpr const char* kFlowStoreDirectory = "flow_store";
constexpr const char* kFlowStorePrefix = "flowa_";
constexpr const char* kFlowStoreExtension = "tkx";
constexpr int kFlowStoreDigits = 4;  // at least; longer numbers keep every digit

// The path of store file `number` under the home directory, written into
// `out` (KX_PATH_MAX bytes). Returns out, or null (out left empty) when out
// is null or the path would not fit.
char* flow_store_file_name(int number, char* out);

// The file of the flow between input frames `first` and first + 1.
char* flow_store_pair_file_name(int first, char* out);

// Makes the store's directory, and the home above it, where they are
// missing (0755, as the job work area is made); false when it cannot be
// had.
bool flow_store_make_directory();

#endif  // FLOW_STORE_H
