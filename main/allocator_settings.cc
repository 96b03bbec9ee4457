// jemalloc's settings for the agent, read when the allocator starts; a
// MALLOC_CONF in the environment still overrides them.
//
// dirty_decay_ms: freed pages go back to the system over about a second
// instead of jemalloc's ten. A log path at full speed frees its batches'
// encodings and compression buffers (a megabyte or two each, below the
// size after which the exporter returns pages at once) many times a
// second; with ten seconds of decay the freed ones piled up beside the
// live heap: peak RSS of the raw file path 47 to 72 MB from one run to the
// next, with 12 to 17 MB live, against 43 MB with one second, at no CPU
// cost the runs could tell (bench/logpaths/README.md, "A second of decay").
extern "C" {
// The name and type jemalloc looks for in the program.
// NOLINTNEXTLINE(readability-identifier-naming,cppcoreguidelines-avoid-non-const-global-variables)
const char* malloc_conf = "dirty_decay_ms:1000";
}
