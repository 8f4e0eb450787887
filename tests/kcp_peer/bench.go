package main

import (
	"bufio"
	"encoding/binary"
	"flag"
	"fmt"
	"net"
	"os"
	"sort"
	"sync"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

// The kcp-go side of the reliable-UDP bench: endpoint A sends to endpoint B
// through the bench's seeded shim. It prints "ports A B", reads "shim SA SB"
// (where each side sends), runs the workload and prints one result line.
var (
	workload = flag.String("workload", "small", "small: 1 KB messages at -rate per second; big: 50 KB messages one after another, each answered")
	count    = flag.Int("n", 400, "messages")
	rate     = flag.Int("rate", 200, "messages per second of the small workload")
)

type endpoint struct {
	conn *net.UDPConn
	k    *kcp.KCP
	to   *net.UDPAddr
	seen map[uint32]bool
	// bytes of PUSH segments sent again (head and data)
	resent int
}

func newEndpoint() *endpoint {
	c, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		fmt.Println("error", err)
		os.Exit(2)
	}
	c.SetReadBuffer(4 << 20)
	c.SetWriteBuffer(4 << 20)
	e := &endpoint{conn: c, seen: map[uint32]bool{}}
	e.k = kcp.NewKCP(35, func(buf []byte, size int) {
		b := buf[:size]
		for p := b; len(p) >= 24; {
			n := int(binary.LittleEndian.Uint32(p[20:]))
			if p[4] == 81 {
				sn := binary.LittleEndian.Uint32(p[12:])
				if e.seen[sn] {
					e.resent += 24 + n
				}
				e.seen[sn] = true
			}
			if 24+n > len(p) {
				break
			}
			p = p[24+n:]
		}
		e.conn.WriteToUDP(b, e.to)
	})
	e.k.NoDelay(1, 10, 2, 1)
	e.k.WndSize(128, 128)
	e.k.SetMtu(1400)
	return e
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

func runBench() {
	a, b := newEndpoint(), newEndpoint()
	fmt.Printf("ports %d %d\n", a.conn.LocalAddr().(*net.UDPAddr).Port, b.conn.LocalAddr().(*net.UDPAddr).Port)
	var sa, sb int
	if _, err := fmt.Fscanf(bufio.NewReader(os.Stdin), "shim %d %d\n", &sa, &sb); err != nil {
		fmt.Println("error", err)
		os.Exit(2)
	}
	a.to = &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: sa}
	b.to = &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: sb}

	var mu sync.Mutex
	size := 1024
	if *workload == "big" {
		size = 50 * 1024
	}
	sentAt := make([]time.Time, *count)
	var lat []float64
	delivered := 0
	deliveredCh := make(chan struct{}, *count)
	replyCh := make(chan struct{}, *count)
	done := make(chan struct{})

	recvLoop := func(e *endpoint, isB bool) {
		buf := make([]byte, 65536)
		msg := make([]byte, 65536)
		for {
			n, _, err := e.conn.ReadFromUDP(buf)
			if err != nil {
				return
			}
			mu.Lock()
			e.k.Input(buf[:n], true, false)
			for {
				r := e.k.Recv(msg)
				if r < 0 {
					break
				}
				if !isB {
					replyCh <- struct{}{}
					continue
				}
				i := int(binary.LittleEndian.Uint32(msg))
				lat = append(lat, float64(time.Since(sentAt[i]).Microseconds())/1000)
				delivered++
				deliveredCh <- struct{}{}
				// Big messages are answered, as on our side.
				if r > 4096 {
					e.k.Send(msg[:4])
				}
			}
			mu.Unlock()
		}
	}
	go recvLoop(a, false)
	go recvLoop(b, true)
	go func() {
		t := time.NewTicker(10 * time.Millisecond)
		defer t.Stop()
		for {
			select {
			case <-done:
				return
			case <-t.C:
				mu.Lock()
				a.k.Update()
				b.k.Update()
				mu.Unlock()
			}
		}
	}()

	cpu0 := cpuSeconds()
	start := time.Now()
	send := func(i int) {
		m := pattern(size, uint32(i))
		binary.LittleEndian.PutUint32(m, uint32(i))
		mu.Lock()
		sentAt[i] = time.Now()
		a.k.Send(m)
		mu.Unlock()
	}
	timeout := time.After(120 * time.Second)
	if *workload == "big" {
		for i := 0; i < *count; i++ {
			send(i)
			select {
			case <-replyCh:
			case <-timeout:
				i = *count
			}
		}
	} else {
		interval := time.Second / time.Duration(*rate)
		for i := 0; i < *count; i++ {
			send(i)
			time.Sleep(time.Until(start.Add(time.Duration(i+1) * interval)))
		}
		for got := 0; got < *count; got++ {
			select {
			case <-deliveredCh:
			case <-timeout:
				got = *count
			}
		}
	}
	secs := time.Since(start).Seconds()
	cpu := cpuSeconds() - cpu0
	close(done)
	mu.Lock()
	sort.Float64s(lat)
	pct := func(q float64) float64 {
		if len(lat) == 0 {
			return 0
		}
		return lat[int(q*float64(len(lat)-1)+0.5)]
	}
	fmt.Printf("result delivered %d secs %.3f p50 %.3f p99 %.3f resent_bytes %d cpu_s %.4f\n",
		delivered, secs, pct(0.5), pct(0.99), a.resent, cpu)
	mu.Unlock()
}
