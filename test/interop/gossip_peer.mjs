// A js-libp2p gossipsub peer for the interop tests and benchmarks.
//   node gossip_peer.mjs peer    a node with gossipsub (StrictSign) subscribed to $TOPICS
//   node gossip_peer.mjs bad     a node without gossipsub that writes pubsub RPCs by hand
//   node gossip_peer.mjs bench   two gossipsub nodes in this process: publish-to-deliver figures
// peer and bad listen on 127.0.0.1, print one JSON object per line on stdout and take one
// JSON command per line on stdin:
//   {"cmd":"dial","addr":"/ip4/.../p2p/<id>"}
//   {"cmd":"publish","topic":"t","data":"text"}                  (peer)
//   {"cmd":"score","peer":"<id>"}                                (peer)
//   {"cmd":"bad","peer":"<id>","topic":"t","data":"text","valid":false}  (bad)
//   {"cmd":"stamped","topic":"t","count":n,"interval_ms":m}      (peer: messages carrying the send time)
//   {"cmd":"report"}                                             (peer: figures of the stamped messages)
// They end when stdin closes. $LISTEN_IP sets the listen address (default 127.0.0.1);
// $PROTOCOLS the pubsub protocols of peer (default: every one js speaks).

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { gossipsub } = await import('@libp2p/gossipsub')
const { RPC } = await import('@libp2p/gossipsub/message')
const { generateKeyPair, publicKeyToProtobuf } = await import('@libp2p/crypto/keys')
const { multiaddr } = await import('@multiformats/multiaddr')

const mode = process.argv[2]
const topics = (process.env.TOPICS ?? 'vrek/coordination/v1,corvelle/meta-discussion/v1').split(',')
const enc = new TextEncoder()
const dec = new TextDecoder()

// Wall-clock time in ns (µs precision), comparable between processes on one machine.
function nowNs () { return BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6)) }

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

// Message identity as go-libp2p-pubsub (and our node) computes it: origin peer ID bytes and
// the 8-byte sequence number.
function msgIdFn (msg) {
  if (msg.type !== 'signed') return new Uint8Array(0)
  const from = msg.from.toMultihash().bytes
  const out = new Uint8Array(from.length + 8)
  out.set(from, 0)
  new DataView(out.buffer).setBigUint64(from.length, msg.sequenceNumber)
  return out
}

function gossipOptions () {
  return gossipsub({
    globalSignaturePolicy: 'StrictSign',
    msgIdFn,
    emitSelf: false,
    allowPublishToZeroTopicPeers: true,
    heartbeatInterval: Number(process.env.HEARTBEAT_MS ?? 1000)
  })
}

async function makeNode (withGossip) {
  const privateKey = await generateKeyPair('Ed25519')
  const services = { identify: identify() }
  if (withGossip) services.pubsub = gossipOptions()
  // $PROTOCOLS (comma-separated) restricts the pubsub protocols the peer speaks.
  const protocols = withGossip && process.env.PROTOCOLS ? process.env.PROTOCOLS.split(',') : null
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: [`/ip4/${process.env.LISTEN_IP ?? '127.0.0.1'}/tcp/0`] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services,
    start: protocols == null
  })
  if (protocols != null) {
    node.services.pubsub.protocols = protocols
    await node.start()
  }
  return { node, privateKey }
}

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n >>>= 7 }
  out.push(n)
  return Uint8Array.from(out)
}

function frame (bytes) {
  const len = varint(bytes.length)
  const out = new Uint8Array(len.length + bytes.length)
  out.set(len, 0)
  out.set(bytes, len.length)
  return out
}

let badSeqno = BigInt(Date.now()) * 1000000n

// A signed message built by hand; `valid` false flips one bit of the signature.
async function handMessage (privateKey, peerId, topic, data, valid) {
  const seqno = new Uint8Array(8)
  new DataView(seqno.buffer).setBigUint64(0, badSeqno++)
  const msg = { from: peerId.toMultihash().bytes, data: enc.encode(data), seqno, topic }
  const prefix = enc.encode('libp2p-pubsub:')
  const body = RPC.Message.encode(msg)
  const signed = new Uint8Array(prefix.length + body.length)
  signed.set(prefix, 0)
  signed.set(body, prefix.length)
  const signature = await privateKey.sign(signed)
  if (!valid) signature[0] ^= 1
  return { ...msg, signature, key: publicKeyToProtobuf(privateKey.publicKey) }
}

async function runPeer () {
  const { node } = await makeNode(true)
  const ps = node.services.pubsub
  for (const t of topics) ps.subscribe(t)
  ps.addEventListener('gossipsub:message', (evt) => {
    const { propagationSource, msg } = evt.detail
    if (msg.type !== 'signed') return
    emit({
      event: 'message',
      topic: msg.topic,
      data: dec.decode(msg.data),
      from: msg.from.toString(),
      receivedFrom: propagationSource.toString(),
      seqno: msg.sequenceNumber.toString()
    })
  })
  ps.addEventListener('subscription-change', (evt) => {
    for (const s of evt.detail.subscriptions) {
      emit({ event: 'subscription', peer: evt.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
    }
  })
  ps.addEventListener('gossipsub:graft', (evt) => emit({ event: 'graft', peer: evt.detail.peerId, topic: evt.detail.topic }))
  ps.addEventListener('gossipsub:prune', (evt) => emit({ event: 'prune', peer: evt.detail.peerId, topic: evt.detail.topic }))
  // Cluster figures: messages of stamped runs (8-byte send time in ns since the epoch, then a
  // tag), every copy that arrived in an RPC, and the first deliveries' latencies.
  let copies = 0
  const latencies = []
  let lastDeliveryNs = 0n
  const realHandle = ps.handleReceivedRpc.bind(ps)
  ps.handleReceivedRpc = (from, rpc) => { copies += rpc.messages?.length ?? 0; return realHandle(from, rpc) }
  ps.addEventListener('message', (evt) => {
    const d = evt.detail.data
    if (d.length < 12 || d[8] !== 0x53) return
    const sent = new DataView(d.buffer, d.byteOffset).getBigUint64(0)
    const now = nowNs()
    latencies.push(Number(now - sent) / 1e3)
    lastDeliveryNs = now
  })
  emit({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
  return async (cmd) => {
    switch (cmd.cmd) {
      case 'dial': {
        const conn = await node.dial(multiaddr(cmd.addr))
        emit({ event: 'connected', peer: conn.remotePeer.toString() })
        break
      }
      case 'stamped': {
        for (let i = 0; i < cmd.count; i++) {
          const d = new Uint8Array(64)
          const now = nowNs()
          new DataView(d.buffer).setBigUint64(0, now)
          d[8] = 0x53
          new DataView(d.buffer).setUint16(9, i)
          await ps.publish(cmd.topic, d)
          // An interval of 0 publishes back to back (a timer of 0 still waits about 1 ms).
          if (cmd.interval_ms > 0) await new Promise(resolve => setTimeout(resolve, cmd.interval_ms))
        }
        emit({ event: 'stamped-done' })
        break
      }
      case 'report': {
        emit({ event: 'report', delivered: latencies.length, last_delivery_ns: Number(lastDeliveryNs), copies, latencies_us: latencies, rss_bytes: process.memoryUsage().rss })
        break
      }
      case 'publish': {
        const r = await ps.publish(cmd.topic, enc.encode(cmd.data))
        emit({ event: 'published', topic: cmd.topic, data: cmd.data, recipients: r.recipients.map(p => p.toString()) })
        break
      }
      case 'score': {
        emit({ event: 'score', peer: cmd.peer, score: ps.getScore(cmd.peer) })
        break
      }
      case 'stop': await node.stop(); process.exit(0)
    }
  }
}

async function runBad () {
  const { node, privateKey } = await makeNode(false)
  // Accept the router's stream (and drain it) so that it keeps us as a pubsub peer.
  for (const proto of ['/meshsub/1.1.0', '/meshsub/1.0.0']) {
    await node.handle(proto, async (stream) => { for await (const _ of stream) { /* drain */ } })
  }
  const streams = new Map()
  emit({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
  return async (cmd) => {
    switch (cmd.cmd) {
      case 'dial': {
        const conn = await node.dial(multiaddr(cmd.addr))
        emit({ event: 'connected', peer: conn.remotePeer.toString() })
        break
      }
      case 'bad': {
        let stream = streams.get(cmd.peer)
        if (stream == null) {
          const conn = node.getConnections().find(c => c.remotePeer.toString() === cmd.peer)
          stream = await conn.newStream('/meshsub/1.1.0')
          streams.set(cmd.peer, stream)
        }
        const message = await handMessage(privateKey, node.peerId, cmd.topic, cmd.data, cmd.valid === true)
        const rpc = RPC.encode({ subscriptions: [{ subscribe: true, topic: cmd.topic }], messages: [message] })
        if (!stream.send(frame(rpc))) await stream.onDrain()
        emit({ event: 'sent', valid: cmd.valid === true, data: cmd.data })
        break
      }
      case 'stop': await node.stop(); process.exit(0)
    }
  }
}

// Two gossipsub nodes in this process: publish-to-deliver latency and throughput from the
// first to the second, with the same message sizes and counts as our bench.
async function runBench () {
  const count = Number(process.env.BENCH_MESSAGES ?? 2000)
  const size = Number(process.env.BENCH_SIZE ?? 256)
  const topic = 'bench'
  const a = (await makeNode(true)).node
  const b = (await makeNode(true)).node
  a.services.pubsub.subscribe(topic)
  b.services.pubsub.subscribe(topic)
  await a.dial(b.getMultiaddrs()[0])
  // Wait until each side knows the other's subscription.
  for (let i = 0; i < 500 && (a.services.pubsub.getSubscribers(topic).length === 0 ||
                               b.services.pubsub.getSubscribers(topic).length === 0); i++) {
    await new Promise(resolve => setTimeout(resolve, 10))
  }
  const payload = new Uint8Array(size)
  const sent = new Map()
  const latencies = []
  let done
  const finished = new Promise(resolve => { done = resolve })
  b.services.pubsub.addEventListener('message', (evt) => {
    const id = new DataView(evt.detail.data.buffer, evt.detail.data.byteOffset).getUint32(0)
    const t0 = sent.get(id)
    if (t0 === undefined) return
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e3)
    sent.delete(id)
    if (latencies.length === count) done()
  })
  // Latency: one message at a time.
  const latencyCount = Math.min(count, 500)
  const lat = []
  for (let i = 0; i < latencyCount; i++) {
    const data = payload.slice()
    new DataView(data.buffer).setUint32(0, 0x80000000 + i)
    const t0 = process.hrtime.bigint()
    const got = new Promise(resolve => {
      const onMsg = (evt) => {
        const id = new DataView(evt.detail.data.buffer, evt.detail.data.byteOffset).getUint32(0)
        if (id === 0x80000000 + i) { b.services.pubsub.removeEventListener('message', onMsg); resolve() }
      }
      b.services.pubsub.addEventListener('message', onMsg)
    })
    await a.services.pubsub.publish(topic, data)
    await got
    lat.push(Number(process.hrtime.bigint() - t0) / 1e3)
  }
  // Throughput: all at once.
  const start = process.hrtime.bigint()
  for (let i = 0; i < count; i++) {
    const data = payload.slice()
    new DataView(data.buffer).setUint32(0, i)
    sent.set(i, process.hrtime.bigint())
    await a.services.pubsub.publish(topic, data)
  }
  await Promise.race([finished, new Promise(resolve => setTimeout(resolve, 60000))])
  const seconds = Number(process.hrtime.bigint() - start) / 1e9
  lat.sort((x, y) => x - y)
  const pct = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))]
  emit({
    event: 'bench',
    messages: count,
    delivered: latencies.length,
    size,
    p50_us: pct(0.5),
    p99_us: pct(0.99),
    msgs_per_s: latencies.length / seconds,
    rss_bytes: process.memoryUsage().rss
  })
  await a.stop()
  await b.stop()
  process.exit(0)
}

if (mode === 'bench') {
  await runBench()
} else {
  const handle = mode === 'bad' ? await runBad() : await runPeer()
  let buffer = ''
  let chain = Promise.resolve()
  process.stdin.setEncoding('utf8')
  process.stdin.on('data', (chunk) => {
    buffer += chunk
    let nl
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl)
      buffer = buffer.slice(nl + 1)
      if (line.trim() === '') continue
      const cmd = JSON.parse(line)
      chain = chain.then(() => handle(cmd)).catch(err => emit({ event: 'error', cmd: cmd.cmd, error: String(err?.stack ?? err) }))
    }
  })
  process.stdin.on('end', async () => { await chain; process.exit(0) })
  process.on('SIGTERM', () => process.exit(0))
}
