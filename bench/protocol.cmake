# Microbenchmarks of the wire formats: request decoding and framing, reply encoding.
metacached_bench(protocol_bench protocol_bench.cc LIBS protocol)
