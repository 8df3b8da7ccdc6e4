// metrics/instruments.cpp: the process-wide instruments and the families of a scrape.
#include "metrics/instruments.hpp"

namespace vrek::metrics {
namespace {

// Turns the process-wide instruments, together with a mesh reading and byte counts handed in by
// the caller, into the list of families that a scrape renders. Small helpers build a family empty,
// with one unlabelled sample or with one sample per topic, and node_families() puts the results in
// output order. The instruments are read one after another without a lock, so a scrape is not a
// picture of a single instant: a counter read late may include events that an earlier one misses.
Family family(std::string name, std::string help, Type type) {
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// The empty inner braces are a label list without entries, so the sample carries the family's bare
// name.
Family single(std::string name, std::string help, Type type, double value) {
  Family f = family(std::move(name), std::move(help), type);
  f.samples.push_back({{}, value});
  return f;
}

// Samples keep the order of the given list; an empty list leaves a family that is described but
// has no samples.
Family per_topic(std::string name, std::string help,
                 const std::vector<std::pair<std::string, std::int64_t>>& v) {
  Family f = family(std::move(name), std::move(help), Type::kGauge);
  for (const auto& [topic, n] : v) f.samples.push_back({{{"topic", topic}}, static_cast<double>(n)});
  return f;
}

// A double holds whole numbers exactly up to 2^53 (9007199254740992); a count above that is
// rounded to a nearby value.
double as_value(const Counter& c) { return static_cast<double>(c.value()); }

}  // namespace

// The static is built on the first call, and the language makes that safe when several threads
// arrive at once. Every later call returns the same object, so callers may keep references to its
// members while the program runs.
Instruments& instruments() {
  static Instruments all;
  return all;
}

std::vector<Family> node_families(const std::array<std::string, kChannels>& topic_names,
                                  const std::optional<MeshReading>& mesh, const StackCounts& stack) {
  Instruments& in = instruments();
  std::vector<Family> out;
  // Without a reading these five gauges are left out instead of being written as 0, which would
  // look like a node that has lost all its peers.
  if (mesh) {
    out.push_back(single("vrek_connected_peers", "Peers with at least one open connection.", Type::kGauge,
                         static_cast<double>(mesh->connected_peers)));
    out.push_back(single("vrek_connections", "Open libp2p connections.", Type::kGauge,
                         static_cast<double>(mesh->connections)));
    out.push_back(single("vrek_streams", "Open streams over all connections.", Type::kGauge,
                         static_cast<double>(mesh->streams)));
    out.push_back(
        per_topic("vrek_pubsub_mesh_peers", "Peers in our GossipSub mesh of the topic.", mesh->mesh_peers));
    out.push_back(per_topic("vrek_pubsub_topic_peers", "Peers that announced the topic.", mesh->topic_peers));
  }
  out.push_back(single("vrek_bytes_sent_total", "Bytes written to TCP connections.", Type::kCounter,
                       static_cast<double>(stack.bytes_sent)));
  out.push_back(single("vrek_bytes_received_total", "Bytes read from TCP connections.", Type::kCounter,
                       static_cast<double>(stack.bytes_received)));

  // Three families are filled side by side in one pass, because the text format wants all samples
  // of a family together. With two channels, published and received end up with 2 samples each and
  // dropped with 4, one per topic and reason.
  Family published =
      family("vrek_pubsub_messages_published_total", "Messages this node published.", Type::kCounter);
  Family received =
      family("vrek_pubsub_messages_received_total", "Messages received from peers.", Type::kCounter);
  Family dropped = family("vrek_pubsub_messages_dropped_total",
                          "Received messages the node dropped, by topic and reason.", Type::kCounter);
  // The index picks both the instruments and the label, so topic_names must follow Channel: entry
  // 0 names the coordination topic, entry 1 the meta-discussion topic. Swapped names would put
  // each topic's counts under the other.
  for (std::size_t i = 0; i < kChannels; ++i) {
    const TopicInstruments& t = in.topics[i];
    published.samples.push_back({{{"topic", topic_names[i]}}, as_value(t.published)});
    received.samples.push_back({{{"topic", topic_names[i]}}, as_value(t.received)});
    dropped.samples.push_back(
        {{{"topic", topic_names[i]}, {"reason", "undecodable"}}, as_value(t.dropped_undecodable)});
    dropped.samples.push_back({{{"topic", topic_names[i]}, {"reason", "sender_not_signer"}},
                               as_value(t.dropped_sender_not_signer)});
  }
  out.push_back(std::move(published));
  out.push_back(std::move(received));
  out.push_back(std::move(dropped));

  Family router = family("vrek_gossipsub_dropped_total",
                         "Messages and RPCs the GossipSub router dropped, by reason.", Type::kCounter);
  // Unlike the mesh gauges, this family is pushed even when there is no reading; it then has its
  // help and type but no samples.
  if (mesh) {
    for (const auto& [reason, n] : mesh->router_dropped) {
      router.samples.push_back({{{"reason", reason}}, static_cast<double>(n)});
    }
  }
  out.push_back(std::move(router));

  out.push_back(single("vrek_tasks_listed_total", "Available tasks listed from GitHub, summed over polls.",
                       Type::kCounter, as_value(in.tasks_listed)));
  out.push_back(single("vrek_tasks_claimed_total", "Tasks claimed on GitHub.", Type::kCounter,
                       as_value(in.tasks_claimed)));
  out.push_back(single("vrek_tasks_planned_total", "Plans generated for claimed tasks.", Type::kCounter,
                       as_value(in.tasks_planned)));
  out.push_back(single("vrek_tasks_escalated_total", "Task conversations escalated to humans.",
                       Type::kCounter, as_value(in.tasks_escalated)));

  // Pointers, because CallInstruments holds atomics and cannot be copied. The names become the
  // values of the service label, so changing one starts a new series.
  const std::array<std::pair<const char*, const CallInstruments*>, 3> services = {
      {{"coordinator", &in.coordinator}, {"github", &in.github}, {"ollama", &in.ollama}}};
  Family duration =
      family("vrek_call_duration_seconds",
             "Time of requests to the coordinator, GitHub and Ollama, answered or not.", Type::kHistogram);
  Family errors = family(
      "vrek_call_errors_total",
      "Requests to outside services with no answer, a status outside 2xx or a broken body.", Type::kCounter);
  for (const auto& [service, call] : services) {
    // timed() records the duration before it adds the error, while here the histogram is read
    // before the errors. If a service's first request fails between the two reads, this scrape
    // shows 0 calls and 1 error; the next one evens out.
    duration.histograms.push_back({{{"service", service}}, call->duration.snapshot()});
    errors.samples.push_back({{{"service", service}}, as_value(call->errors)});
  }
  out.push_back(std::move(duration));
  out.push_back(std::move(errors));

  Family remaining =
      family("vrek_github_rate_limit_remaining",
             "Requests left in GitHub's rate-limit window, from its latest answer.", Type::kGauge);
  // known() comes first: its acquire load pairs with the release store in set(), so once it is
  // true the value read is one that was really set. Before GitHub's first answer the family stays
  // empty, since a 0 would read as a used-up limit.
  if (in.github_rate_limit_remaining.known()) {
    remaining.samples.push_back({{}, static_cast<double>(in.github_rate_limit_remaining.value())});
  }
  out.push_back(std::move(remaining));
  return out;
}

}  // namespace vrek::metrics
