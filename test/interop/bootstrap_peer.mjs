// A js-libp2p peer with a fixed identity and port, for the bootstrap interop tests: it can go
// away and come back as the same peer at the same address.
//   SEED=<64 hex digits> PORT=<port> node bootstrap_peer.mjs
// Prints one JSON object per line on stdout (started, identify, disconnect) and ends when
// stdin closes.

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { generateKeyPairFromSeed } = await import('@libp2p/crypto/keys')

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

const seed = Uint8Array.from(Buffer.from(process.env.SEED, 'hex'))
const privateKey = await generateKeyPairFromSeed('Ed25519', seed)
const node = await createLibp2p({
  privateKey,
  addresses: { listen: [`/ip4/127.0.0.1/tcp/${process.env.PORT ?? 0}`] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})
emit({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
node.addEventListener('peer:identify', (evt) => {
  emit({ event: 'identify', peer: evt.detail.peerId.toString(), agentVersion: evt.detail.agentVersion })
})
node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnect', peer: evt.detail.toString() }))

process.stdin.resume()
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
