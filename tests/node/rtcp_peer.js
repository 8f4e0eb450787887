#!/usr/bin/env node
// RTCP judged by an independent implementation (werift-rtp).
//
//   node rtcp_peer.js parse <hex>   prints the compound's packets, one line
//     each, fields separated by blanks:
//       sr <ssrc> <ntp> <rtp> <packets> <octets> <reports> <block ssrc>
//          <fraction> <lost> <highest> <jitter> <lsr> <dlsr>
//       nack <seq,seq,...>
//       twcc <base> <status count> <reference time> <feedback count>, then
//       pkt <seq> <status> <delta us, or - when not received> per status
//       other
//   node rtcp_peer.js build         prints "<hex>\t<base>\t<ms,ms,...>": a
//     transport-wide feedback packet built by werift from a fixed pattern,
//     with the arrival time (ms, truncated) of every received packet.
"use strict";

const {
  RtcpPacketConverter,
  RtcpSrPacket,
  RtcpTransportLayerFeedback,
  GenericNack,
  TransportWideCC,
  RunLengthChunk,
  StatusVectorChunk,
  RecvDelta,
  RtcpHeader,
} = require("werift-rtp");

// Per-packet statuses from the chunks, at most packetStatusCount of them.
function statuses(twcc) {
  const out = [];
  for (const chunk of twcc.packetChunks) {
    if (chunk instanceof RunLengthChunk) {
      for (let i = 0; i < chunk.runLength; i++) out.push(chunk.packetStatus);
    } else {
      for (const s of chunk.symbolList) out.push(s);
    }
  }
  return out.slice(0, twcc.packetStatusCount);
}

function parse(hex) {
  const packets = RtcpPacketConverter.deSerialize(Buffer.from(hex, "hex"));
  for (const p of packets) {
    if (p instanceof RtcpSrPacket) {
      const r = p.reports[0] || {};
      const info = p.senderInfo;
      console.log(["sr", p.ssrc, info.ntpTimestamp.toString(), info.rtpTimestamp, info.packetCount,
                   info.octetCount, p.reports.length, r.ssrc, r.fractionLost, r.packetsLost,
                   r.highestSequence, r.jitter, r.lsr, r.dlsr].join(" "));
    } else if (p instanceof RtcpTransportLayerFeedback && p.feedback instanceof GenericNack) {
      console.log(`nack ${p.feedback.lost.join(",")}`);
    } else if (p instanceof RtcpTransportLayerFeedback && p.feedback instanceof TransportWideCC) {
      const twcc = p.feedback;
      console.log(["twcc", twcc.baseSequenceNumber, twcc.packetStatusCount, twcc.referenceTime,
                   twcc.fbPktCount].join(" "));
      let delta = 0;
      statuses(twcc).forEach((status, i) => {
        const seq = (twcc.baseSequenceNumber + i) & 0xffff;
        const received = status === 1 || status === 2;
        console.log(`pkt ${seq} ${status} ${received ? twcc.recvDeltas[delta++].delta : "-"}`);
      });
    } else {
      console.log("other");
    }
  }
}

function build() {
  // 30 statuses from base 1000: a run of 8 small deltas, a one-bit vector
  // (14: small and lost), a two-bit vector (7: large, negative, lost, small)
  // and a last run of one.
  const base = 1000;
  const refTime = 3;  // x 64 ms
  const chunks = [
    new RunLengthChunk({ packetStatus: 1, runLength: 8 }),
    new StatusVectorChunk({ symbolSize: 0, symbolList: [1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1] }),
    new StatusVectorChunk({ symbolSize: 1, symbolList: [2, 1, 0, 2, 1, 0, 2] }),
    new RunLengthChunk({ packetStatus: 1, runLength: 1 }),
  ];
  const symbols = [];
  for (const c of chunks) {
    if (c instanceof RunLengthChunk) for (let i = 0; i < c.runLength; i++) symbols.push(c.packetStatus);
    else symbols.push(...c.symbolList);
  }
  const deltas = [];
  const times = [];
  let now = refTime * 64000;
  let large = 0;
  symbols.forEach((s, i) => {
    if (s === 0) return;
    // Small: 0 to 63.75 ms; large: alternately +100 ms and -2 ms.
    const us = s === 1 ? 250 * ((i * 37) % 256) : (large++ % 2 === 0 ? 100000 : -2000);
    deltas.push(new RecvDelta({ type: s, delta: us }));
    now += us;
    times.push(Math.trunc(now / 1000));
  });
  const twcc = new TransportWideCC({
    senderSsrc: 0,
    mediaSourceSsrc: 0,
    baseSequenceNumber: base,
    packetStatusCount: symbols.length,
    referenceTime: refTime,
    fbPktCount: 9,
    packetChunks: chunks,
    recvDeltas: deltas,
  });
  twcc.header = new RtcpHeader({ type: 205, count: 15, version: 2, padding: true });
  const bytes = new RtcpTransportLayerFeedback({ feedback: twcc, header: twcc.header }).serialize();
  console.log(`${bytes.toString("hex")}\t${base}\t${times.join(",")}`);
}

const [mode, arg] = process.argv.slice(2);
if (mode === "parse") parse(arg);
else if (mode === "build") build();
else {
  console.error("usage: rtcp_peer.js parse <hex> | build");
  process.exit(2);
}
