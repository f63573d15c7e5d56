// The libp2p packages the interop scripts use, loaded once here. libp2p 3 uses
// Promise.withResolvers, which Node 20 lacks, so this module installs it before any of them
// is imported; scripts import the packages from here.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers() {
    let resolve, reject;
    const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
    return { promise, resolve, reject };
  };
}

export const { createLibp2p } = await import('libp2p');
export const { tcp } = await import('@libp2p/tcp');
export const { noise } = await import('@chainsafe/libp2p-noise');
export const { yamux } = await import('@chainsafe/libp2p-yamux');
export const { identify } = await import('@libp2p/identify');
export const { ping } = await import('@libp2p/ping');
export const { gossipsub } = await import('@libp2p/gossipsub');
export const { peerIdFromString, peerIdFromPrivateKey } = await import('@libp2p/peer-id');
export const { privateKeyFromProtobuf } = await import('@libp2p/crypto/keys');
export const { multiaddr } = await import('@multiformats/multiaddr');
export const { kadDHT, passthroughMapper } = await import('@libp2p/kad-dht');

// A node on loopback speaking our stack (TCP, Noise, yamux), with the given services and any
// further options.
export function loopbackNode(services, options = {}) {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services,
    ...options,
  });
}
