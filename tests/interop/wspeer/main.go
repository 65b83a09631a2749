// A reference tunnel server for interop tests: a gorilla/websocket upgrade at
// /connect, the device handshake (the proof is checked against -pub), then
// the Go yamux package in the server role over the WebSocket's binary
// messages. It serves one connection, plays the scenario named by -mode, and
// prints "result: ..." before it exits. The first line it prints is its port.
//
// Modes:
//
//	echo       open a stream, send 1 MiB, expect it back, close the stream,
//	           then wait for the client to close the WebSocket
//	close:N    open a stream, echo a few bytes, then send close status N
//	text       send a text message once the session runs
//	front      a whole tunnel service with a public HTTP port (front.go)
package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	pubHex  = flag.String("pub", "", "the device's Ed25519 public key, hex")
	device  = flag.String("device", "d1", "the device id the client must send")
	name    = flag.String("name", "site", "the public name the client must ask for")
	mode    = flag.String("mode", "echo", "scenario: echo, close:N, text, front")
	control = flag.String("control", "", "front: the control API to pass other paths to")
	limit   = flag.Duration("limit", 10*time.Minute, "front: how long to serve at most")
	listen  = flag.String("listen", "127.0.0.1", "front: the address the API and /connect listen on")
)

func main() {
	flag.Parse()
	if *mode == "front" {
		runFront(*pubHex, *control, *limit)
		return
	}
	pub, err := hex.DecodeString(*pubHex)
	if err != nil || len(pub) != ed25519.PublicKeySize {
		log.Fatalf("bad -pub")
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	// Bounded: a test that went wrong does not leave us behind.
	time.AfterFunc(60*time.Second, func() { finish("timeout") })
	done := make(chan string, 1)
	srv := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		done <- serve(w, r, ed25519.PublicKey(pub))
	})}
	go srv.Serve(ln)
	finish(<-done)
}

func finish(result string) {
	fmt.Println("result: " + result)
	os.Exit(0)
}

type hello struct {
	Version  int    `json:"version"`
	DeviceID string `json:"device_id"`
	Name     string `json:"name"`
}

type proof struct {
	Signature []byte `json:"signature"`
}

func connectMessage(deviceID, name string, nonce []byte) []byte {
	var b bytes.Buffer
	b.WriteString("pellowbank-connect-v2")
	b.WriteByte(0)
	b.WriteString(deviceID)
	b.WriteByte(0)
	b.WriteString(name)
	b.WriteByte(0)
	b.Write(nonce)
	return b.Bytes()
}

// readJSON reads one text message that must be compact JSON and one line feed.
func readJSON(ws *websocket.Conn, v interface{}) error {
	typ, data, err := ws.ReadMessage()
	if err != nil {
		return err
	}
	if typ != websocket.TextMessage {
		return fmt.Errorf("message type %d, want text", typ)
	}
	if !bytes.HasSuffix(data, []byte("}\n")) || bytes.Count(data, []byte("\n")) != 1 {
		return fmt.Errorf("message %q does not end in one line feed", data)
	}
	return json.Unmarshal(data, v)
}

func serve(w http.ResponseWriter, r *http.Request, pub ed25519.PublicKey) string {
	if r.URL.Path != "/connect" {
		http.NotFound(w, r)
		return "fail: path " + r.URL.Path
	}
	for _, h := range []string{"User-Agent", "Sec-Websocket-Extensions", "Sec-Websocket-Protocol", "Origin", "Authorization"} {
		if v := r.Header.Get(h); v != "" {
			http.Error(w, "unexpected header", http.StatusBadRequest)
			return fmt.Sprintf("fail: unexpected header %s: %q", h, v)
		}
	}
	up := websocket.Upgrader{}
	ws, err := up.Upgrade(w, r, nil)
	if err != nil {
		return "fail: upgrade: " + err.Error()
	}
	defer ws.Close()

	var h hello
	if err := readJSON(ws, &h); err != nil {
		return "fail: hello: " + err.Error()
	}
	if h.Version != 2 || h.DeviceID != *device || h.Name != *name {
		return fmt.Sprintf("fail: hello %+v", h)
	}
	nonce := make([]byte, 32)
	rand.Read(nonce)
	if err := ws.WriteJSON(map[string]interface{}{"nonce": nonce}); err != nil {
		return "fail: challenge: " + err.Error()
	}
	var p proof
	if err := readJSON(ws, &p); err != nil {
		return "fail: proof: " + err.Error()
	}
	if !ed25519.Verify(pub, connectMessage(h.DeviceID, h.Name, nonce), p.Signature) {
		ws.WriteJSON(map[string]interface{}{"ok": false, "code": "bad_proof", "error": "proof does not verify"})
		return "fail: proof does not verify"
	}
	if err := ws.WriteJSON(map[string]interface{}{"ok": true, "url": "https://" + h.Name + ".tunnel.test"}); err != nil {
		return "fail: verdict: " + err.Error()
	}

	conn := &wsConn{ws: ws}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	sess, err := yamux.Server(conn, cfg)
	if err != nil {
		return "fail: yamux: " + err.Error()
	}
	defer sess.Close()

	switch {
	case *mode == "echo":
		if err := echoOver(sess, 1<<20); err != nil {
			return "fail: " + err.Error()
		}
		return clientClose(sess, conn)
	case strings.HasPrefix(*mode, "close:"):
		code, _ := strconv.Atoi(strings.TrimPrefix(*mode, "close:"))
		if err := echoOver(sess, 16); err != nil {
			return "fail: " + err.Error()
		}
		msg := websocket.FormatCloseMessage(code, "closed by test")
		if err := ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(5*time.Second)); err != nil {
			return "fail: close: " + err.Error()
		}
		return clientClose(sess, conn)
	case *mode == "text":
		if err := ws.WriteMessage(websocket.TextMessage, []byte(`{"ok":true}`)); err != nil {
			return "fail: text: " + err.Error()
		}
		return clientClose(sess, conn)
	}
	return "fail: unknown mode " + *mode
}

// echoOver opens a stream, sends n random bytes and expects them back.
func echoOver(sess *yamux.Session, n int) error {
	st, err := sess.Open()
	if err != nil {
		return fmt.Errorf("open: %w", err)
	}
	defer st.Close()
	want := make([]byte, n)
	rand.Read(want)
	errc := make(chan error, 1)
	go func() {
		_, err := st.Write(want)
		errc <- err
	}()
	got := make([]byte, n)
	if _, err := io.ReadFull(st, got); err != nil {
		return fmt.Errorf("read back: %w", err)
	}
	if err := <-errc; err != nil {
		return fmt.Errorf("write: %w", err)
	}
	if !bytes.Equal(got, want) {
		return errors.New("echo differs")
	}
	return nil
}

// clientClose waits for the session to end and tells how the client closed
// the WebSocket.
func clientClose(sess *yamux.Session, conn *wsConn) string {
	select {
	case <-sess.CloseChan():
	case <-time.After(20 * time.Second):
		return "fail: the client did not close"
	}
	err := conn.readErr()
	var ce *websocket.CloseError
	if errors.As(err, &ce) {
		return fmt.Sprintf("ok, client closed %d %q", ce.Code, ce.Text)
	}
	return fmt.Sprintf("ok, connection ended: %v", err)
}

// wsConn is the WebSocket as yamux's byte stream: one binary message per
// write, reads joining binary messages.
type wsConn struct {
	ws  *websocket.Conn
	r   io.Reader
	mu  sync.Mutex
	err error
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.r == nil {
			typ, r, err := c.ws.NextReader()
			if err != nil {
				c.mu.Lock()
				c.err = err
				c.mu.Unlock()
				return 0, err
			}
			if typ != websocket.BinaryMessage {
				err := fmt.Errorf("unexpected message type %d", typ)
				c.mu.Lock()
				c.err = err
				c.mu.Unlock()
				return 0, err
			}
			c.r = r
		}
		n, err := c.r.Read(p)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error { return c.ws.Close() }

func (c *wsConn) readErr() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.err
}
