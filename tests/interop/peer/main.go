// A reference peer for interop tests: the Go yamux package in the server
// role over plain loopback TCP. It prints the port it listens on as its first
// line and exits when its standard input closes.
//
// Each connection starts with one line naming the scenario; the yamux
// session begins right after it. Scenarios are in scenarios.go; -mode picks
// the transport (only "tcp" so far).
package main

import (
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

var mode = flag.String("mode", "tcp", "transport under the session: tcp")

func main() {
	flag.Parse()
	if *mode != "tcp" {
		log.Fatalf("unknown mode %q", *mode)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(c)
	}
}

func serve(c net.Conn) {
	defer c.Close()
	name, err := readLine(c)
	if err != nil {
		log.Printf("scenario line: %v", err)
		return
	}
	run, ok := scenarios[name]
	if !ok {
		log.Printf("unknown scenario %q", name)
		return
	}
	g := &gate{Conn: c, released: make(chan struct{})}
	defer g.release()
	run(g)
}

// readLine reads byte by byte so that nothing of the session is consumed.
func readLine(c net.Conn) (string, error) {
	var line []byte
	b := make([]byte, 1)
	for len(line) < 100 {
		if _, err := io.ReadFull(c, b); err != nil {
			return "", err
		}
		if b[0] == '\n' {
			return string(line), nil
		}
		line = append(line, b[0])
	}
	return "", fmt.Errorf("scenario line too long")
}

// gate is the connection under the Go session. It can stop reading (a peer
// that no longer answers) and lets a scenario put a hand-made frame on the
// wire between the session's own writes.
type gate struct {
	net.Conn
	wmu      sync.Mutex
	stalled  int32
	released chan struct{}
	once     sync.Once
}

func (g *gate) Read(p []byte) (int, error) {
	if atomic.LoadInt32(&g.stalled) == 1 {
		select {
		case <-g.released:
		case <-time.After(30 * time.Second):
		}
		return 0, io.EOF
	}
	return g.Conn.Read(p)
}

func (g *gate) Write(p []byte) (int, error) {
	g.wmu.Lock()
	defer g.wmu.Unlock()
	return g.Conn.Write(p)
}

func (g *gate) stall()   { atomic.StoreInt32(&g.stalled, 1) }
func (g *gate) release() { g.once.Do(func() { close(g.released) }) }

// inject writes one whole frame. Only safe while the session has no data
// frame half written (its header and payload are separate writes).
func (g *gate) inject(typ uint8, flags uint16, id, length uint32) error {
	h := []byte{0, typ, byte(flags >> 8), byte(flags),
		byte(id >> 24), byte(id >> 16), byte(id >> 8), byte(id),
		byte(length >> 24), byte(length >> 16), byte(length >> 8), byte(length)}
	_, err := g.Write(h)
	return err
}

// config: the package's defaults, keep-alive every 20 s as the product's
// peer runs it.
func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.KeepAliveInterval = 20 * time.Second
	c.LogOutput = os.Stderr
	return c
}
