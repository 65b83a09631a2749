package main

import (
	"bytes"
	"crypto/sha256"
	"fmt"
	"io"
	"log"
	"math/rand"
	"time"

	"github.com/hashicorp/yamux"
)

const bulkSize = 64 << 20

var scenarios = map[string]func(g *gate){
	"accept":           scenarioAccept,
	"bulk":             scenarioBulk,
	"halfclose-server": scenarioHalfCloseServer,
	"halfclose-client": scenarioHalfCloseClient,
	"rst":              scenarioRST,
	"goaway":           scenarioGoAway,
	"keepalive":        scenarioKeepAlive,
	"stall":            scenarioStall,
	"backlog":          scenarioBacklog,
}

func server(g *gate, cfg *yamux.Config) *yamux.Session {
	s, err := yamux.Server(g, cfg)
	if err != nil {
		log.Fatalf("yamux server: %v", err)
	}
	return s
}

// waitEnd holds the session until the other side ends it (or a minute).
func waitEnd(s *yamux.Session) {
	select {
	case <-s.CloseChan():
	case <-time.After(time.Minute):
	}
	s.Close()
}

func verdict(st *yamux.Stream, problems []string) {
	if len(problems) == 0 {
		st.Write([]byte("PASS\n"))
	} else {
		st.Write([]byte(fmt.Sprintf("FAIL: %q\n", problems)))
	}
}

// With a backlog of one the package opens a second stream only after the
// first was acknowledged: that shows when our ACK went out.
func scenarioAccept(g *gate) {
	cfg := config()
	cfg.AcceptBacklog = 1
	s := server(g, cfg)
	defer waitEnd(s)
	first, err := s.OpenStream()
	if err != nil {
		log.Printf("accept: open: %v", err)
		return
	}
	second := make(chan error, 1)
	go func() {
		_, err := s.OpenStream()
		second <- err
	}()
	var problems []string
	select {
	case <-second:
		problems = append(problems, "ACK before the stream was accepted")
	case <-time.After(300 * time.Millisecond):
	}
	select {
	case err := <-second:
		if err != nil {
			problems = append(problems, "second open: "+err.Error())
		}
	case <-time.After(10 * time.Second):
		problems = append(problems, "no ACK after accept")
	}
	verdict(first, problems)
}

// 64 MiB each way at once; then the digest of what was sent and of what
// came, and FIN.
func scenarioBulk(g *gate) {
	s := server(g, config())
	defer waitEnd(s)
	st, err := s.OpenStream()
	if err != nil {
		log.Printf("bulk: open: %v", err)
		return
	}
	sent := make(chan []byte, 1)
	go func() {
		h := sha256.New()
		rng := rand.New(rand.NewSource(7))
		buf := make([]byte, 1<<20)
		for left := bulkSize; left > 0; {
			n := 1 + rng.Intn(len(buf))
			if n > left {
				n = left
			}
			rng.Read(buf[:n])
			h.Write(buf[:n])
			if _, err := st.Write(buf[:n]); err != nil {
				log.Printf("bulk: write: %v", err)
				break
			}
			left -= n
		}
		sent <- h.Sum(nil)
	}()
	h := sha256.New()
	n, err := io.Copy(h, st)
	if err != nil || n != bulkSize {
		log.Printf("bulk: read %d bytes: %v", n, err)
	}
	trailer := append(<-sent, h.Sum(nil)...)
	st.Write(trailer)
	st.Close()
}

// We finish sending first; the other direction goes on.
func scenarioHalfCloseServer(g *gate) {
	s := server(g, config())
	defer waitEnd(s)
	st, err := s.OpenStream()
	if err != nil {
		log.Printf("halfclose-server: open: %v", err)
		return
	}
	st.Write([]byte("request"))
	st.Close()
	// This package version reports EOF on a read after its own Close while
	// nothing is buffered, so poll until the answer is in.
	var problems []string
	var got []byte
	buf := make([]byte, 64)
	for deadline := time.Now().Add(10 * time.Second); string(got) != "answer" && time.Now().Before(deadline); {
		n, err := st.Read(buf)
		got = append(got, buf[:n]...)
		if err == io.EOF {
			time.Sleep(10 * time.Millisecond)
		} else if err != nil {
			problems = append(problems, "read: "+err.Error())
			break
		}
	}
	if string(got) != "answer" {
		problems = append(problems, fmt.Sprintf("read %q", got))
	}
	v, err := s.OpenStream()
	if err != nil {
		log.Printf("halfclose-server: open verdict: %v", err)
		return
	}
	verdict(v, problems)
	v.Close()
}

// The other side finishes first; we answer after its FIN.
func scenarioHalfCloseClient(g *gate) {
	s := server(g, config())
	defer waitEnd(s)
	st, err := s.OpenStream()
	if err != nil {
		log.Printf("halfclose-client: open: %v", err)
		return
	}
	got, err := io.ReadAll(st)
	if err != nil {
		st.Write([]byte("read: " + err.Error()))
	} else {
		st.Write(append([]byte("after your FIN: "), got...))
	}
	st.Close()
}

// This package version has no reset call, so the RST is put on the wire by
// hand while the stream is quiet.
func scenarioRST(g *gate) {
	s := server(g, config())
	defer waitEnd(s)
	st, err := s.OpenStream()
	if err != nil {
		log.Printf("rst: open: %v", err)
		return
	}
	st.Write([]byte("hello"))
	buf := make([]byte, 7)
	if _, err := io.ReadFull(st, buf); err != nil || string(buf) != "waiting" {
		log.Printf("rst: read %q: %v", buf, err)
		return
	}
	g.inject(1, 8, st.StreamID(), 0)
}

// Go away, a last message on the open stream, then the connection closes.
func scenarioGoAway(g *gate) {
	s := server(g, config())
	st, err := s.OpenStream()
	if err != nil {
		log.Printf("goaway: open: %v", err)
		s.Close()
		return
	}
	st.Write([]byte("one"))
	s.GoAway()
	st.Write([]byte("gone"))
	buf := make([]byte, 3)
	if _, err := io.ReadFull(st, buf); err != nil || string(buf) != "ack" {
		log.Printf("goaway: read %q: %v", buf, err)
	}
	s.Close()
}

// Our pings go the other way too.
func scenarioKeepAlive(g *gate) {
	s := server(g, config())
	defer waitEnd(s)
	st, err := s.OpenStream()
	if err != nil {
		log.Printf("keepalive: open: %v", err)
		return
	}
	var problems []string
	for i := 0; i < 3; i++ {
		if _, err := s.Ping(); err != nil {
			problems = append(problems, "ping: "+err.Error())
		}
	}
	verdict(st, problems)
}

// After one message the peer stops reading: no ping is answered any more.
func scenarioStall(g *gate) {
	s := server(g, config())
	defer s.Close()
	st, err := s.OpenStream()
	if err != nil {
		log.Printf("stall: open: %v", err)
		return
	}
	g.stall()
	st.Write([]byte("stalling\n"))
	<-s.CloseChan()
}

// 257 streams opened at once and none accepted yet: the last one is reset,
// the others live on and are taken up later.
func scenarioBacklog(g *gate) {
	cfg := config()
	cfg.AcceptBacklog = 1024 // so that the package lets us have 257 unacknowledged
	s := server(g, cfg)
	defer waitEnd(s)
	var streams []*yamux.Stream
	for i := 0; i < 257; i++ {
		st, err := s.OpenStream()
		if err != nil {
			log.Printf("backlog: open %d: %v", i, err)
			return
		}
		streams = append(streams, st)
	}
	var problems []string
	last := streams[256]
	last.SetReadDeadline(time.Now().Add(10 * time.Second))
	if _, err := last.Read(make([]byte, 1)); err != yamux.ErrConnectionReset {
		problems = append(problems, fmt.Sprintf("257th stream: %v, not a reset", err))
	}
	for i, st := range streams[:256] {
		st.SetReadDeadline(time.Now().Add(10 * time.Second))
		b := make([]byte, 1)
		if _, err := io.ReadFull(st, b); err != nil || !bytes.Equal(b, []byte("a")) {
			problems = append(problems, fmt.Sprintf("stream %d: %q %v", i+1, b, err))
			break
		}
	}
	v, err := s.OpenStream()
	if err != nil {
		log.Printf("backlog: open verdict: %v", err)
		return
	}
	verdict(v, problems)
}
