// The flow store: one flow field a frame, kept by the flow-driven plug-ins
// as <home>/flow_store/flowa_NNNN.tkx (four float channels, lossless). Every
// plug-in that writes or reads the store names its files through this one
// function, so that they all share one set of names. Which number a frame
// gets is the writer's decision (some store frame n as n + 1); a reader
// passes the same number the writer used. The directory is the user's to
// make: nothing here creates it.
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

#endif  // FLOW_STORE_H
