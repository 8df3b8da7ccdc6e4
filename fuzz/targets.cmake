# The fuzz targets: name, source below fuzz/, and the library that holds the decoder. Read by
# fuzz/CMakeLists.txt (one libFuzzer binary each) and by test/fuzz (one replay test for all).
set(VREK_FUZZ_TARGETS
  json               core/json_fuzz.cpp                    core
  rfc3339            core/rfc3339_fuzz.cpp                 core
  yaml               config/yaml_fuzz.cpp                  config
  duration           config/duration_fuzz.cpp              config
  varint             libp2p/varint_fuzz.cpp                libp2p_multiformats
  key_protobuf       libp2p/key_protobuf_fuzz.cpp          libp2p_crypto
  peer_id_text       libp2p/peer_id_text_fuzz.cpp          libp2p_crypto
  multiaddr          libp2p/multiaddr_fuzz.cpp             libp2p_multiaddr
  multistream        libp2p/multistream_fuzz.cpp           libp2p_multistream
  multistream_stream libp2p/multistream_stream_fuzz.cpp    libp2p_multistream
  noise_handshake    libp2p/noise/handshake_fuzz.cpp       libp2p_security_noise
  yamux_frame        libp2p/yamux/frame_fuzz.cpp           libp2p_muxer_yamux
  identify_wire      libp2p/identify/wire_fuzz.cpp         libp2p_protocol_identify
  relay_wire         libp2p/relay/wire_fuzz.cpp            libp2p_relay
  pubsub_rpc         libp2p/pubsub/rpc_fuzz.cpp            libp2p_pubsub
  mdns_wire          libp2p/mdns/wire_fuzz.cpp             libp2p_mdns
  http_response      http/response_fuzz.cpp                http
  envelope           messaging/envelope_fuzz.cpp           messaging
  tolm_answer        tolm/answer_fuzz.cpp                  tolm
  github_answer      github/answer_fuzz.cpp                github
  ollama_answer      reasoning/answer_fuzz.cpp             reasoning
)
