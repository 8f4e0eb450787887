// kcp_peer: an independent KCP endpoint (Debian's kcp-go) that talks to one
// of our reliable-UDP sessions over UDP on 127.0.0.1. KCP datagrams travel as
// type-10 segments of the transport's packets, both ways lossy (seeded).
//
// It prints "port N" first, sends -count messages of 1 to 2000 bytes, expects
// one message of -expect bytes from our side, and ends with "done" once its
// send queue is empty (every message acknowledged) and our message arrived.
//
// Bench mode (-bench): two kcp-go endpoints through the same kind of shim,
// printing delivery, latency and CPU figures for the side-by-side bench.
package main

import (
	"encoding/binary"
	"flag"
	"fmt"
	"math/rand"
	"net"
	"os"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

// pattern gives the same bytes as the C++ tests' pattern(n, seed).
func pattern(n int, seed uint32) []byte {
	b := make([]byte, n)
	x := seed*2654435761 + 1
	for i := range b {
		x = x*1103515245 + 12345
		b[i] = byte(x >> 24)
	}
	return b
}

// messageSize: message i of the exchange, from 1 to 2000 bytes.
func messageSize(i int) int {
	switch i {
	case 0:
		return 1
	case 1:
		return 2000
	}
	return 1 + (i*7919)%2000
}

// wrap puts one KCP datagram into a transport packet: '$', version 0, a
// type-10 segment with code 3 and a big-endian length.
func wrap(kcpBytes []byte) []byte {
	p := make([]byte, 5+len(kcpBytes))
	p[0] = '$'
	p[1] = 0
	p[2] = 10<<2 | 3
	binary.BigEndian.PutUint16(p[3:], uint16(len(kcpBytes)))
	copy(p[5:], kcpBytes)
	return p
}

// unwrap returns the bodies of the type-10 segments of a transport packet.
func unwrap(p []byte) [][]byte {
	var out [][]byte
	if len(p) < 2 || (p[0] != '$' && p[0] != '#') {
		return nil
	}
	p = p[2:]
	for len(p) > 2 {
		typ := p[0] >> 2
		n := int(binary.BigEndian.Uint16(p[1:]))
		if n > len(p)-3 {
			break
		}
		if typ == 10 {
			out = append(out, p[3:3+n])
		}
		p = p[3+n:]
	}
	return out
}

func main() {
	peer := flag.String("peer", "", "our session's UDP address")
	count := flag.Int("count", 200, "messages to send")
	expect := flag.Int("expect", 0, "size of the message our side sends")
	loss := flag.Float64("loss", 0.1, "loss rate each way")
	seed := flag.Int64("seed", 1, "loss seed")
	timeout := flag.Duration("timeout", 60*time.Second, "give up after")
	bench := flag.Bool("bench", false, "run the kcp-go side of the bench")
	flag.Parse()
	if *bench {
		runBench()
		return
	}

	conn, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		fmt.Println("error", err)
		os.Exit(2)
	}
	dst, err := net.ResolveUDPAddr("udp", *peer)
	if err != nil {
		fmt.Println("error", err)
		os.Exit(2)
	}
	fmt.Printf("port %d\n", conn.LocalAddr().(*net.UDPAddr).Port)
	rng := rand.New(rand.NewSource(*seed))

	k := kcp.NewKCP(35, func(buf []byte, size int) {
		if rng.Float64() < *loss {
			return
		}
		conn.WriteToUDP(wrap(buf[:size]), dst)
	})
	k.NoDelay(1, 10, 2, 1)
	k.WndSize(128, 128)
	k.SetMtu(1400)
	for i := 0; i < *count; i++ {
		k.Send(pattern(messageSize(i), uint32(i)))
	}

	buf := make([]byte, 65536)
	got := false
	want := pattern(*expect, 777)
	deadline := time.Now().Add(*timeout)
	next := time.Now()
	for time.Now().Before(deadline) {
		if time.Now().After(next) {
			k.Update()
			next = time.Now().Add(10 * time.Millisecond)
		}
		conn.SetReadDeadline(next)
		n, _, err := conn.ReadFromUDP(buf)
		if err == nil && rng.Float64() >= *loss {
			for _, body := range unwrap(buf[:n]) {
				k.Input(body, true, false)
			}
		}
		for {
			m := make([]byte, 65536)
			r := k.Recv(m)
			if r < 0 {
				break
			}
			if r == *expect && string(m[:r]) == string(want) {
				got = true
				fmt.Printf("received %d intact\n", r)
			} else {
				fmt.Printf("received %d DAMAGED\n", r)
			}
		}
		if k.WaitSnd() == 0 && (got || *expect == 0) {
			// Stay until the peer has been quiet for 300 ms (at most 2 s): an
			// acknowledgement of ours may have been lost, and the segment the
			// peer sends again must be read and acknowledged once more.
			quiet := time.Now().Add(300 * time.Millisecond)
			end := time.Now().Add(2 * time.Second)
			for now := time.Now(); now.Before(quiet) && now.Before(end); now = time.Now() {
				k.Update()
				conn.SetReadDeadline(now.Add(10 * time.Millisecond))
				n, _, err := conn.ReadFromUDP(buf)
				if err != nil {
					continue
				}
				quiet = time.Now().Add(300 * time.Millisecond)
				if rng.Float64() >= *loss {
					for _, body := range unwrap(buf[:n]) {
						k.Input(body, true, false)
					}
				}
			}
			k.Update()
			fmt.Println("done waitsnd 0")
			return
		}
	}
	fmt.Printf("timeout waitsnd %d got %v\n", k.WaitSnd(), got)
	os.Exit(1)
}
