// A reference tunnel client for the tunnel benchmark, written the plain way
// with the Go packages of the reference server (tests/interop/wspeer):
// gorilla/websocket dials the server's /connect, the device proves its
// Ed25519 key in the JSON handshake, then hashicorp/yamux runs in the client
// role over the WebSocket's binary messages. Every stream the server opens is
// one public request: a goroutine dials the local site and copies both ways,
// each direction's end passed on as a half-close.
//
// On standard error it prints "tunnel ready: URL" once the server took the
// tunnel, and "connection lost: ..." when a session ends; it connects again a
// second later. It runs for -limit at most.
package main

import (
	"bytes"
	"crypto/ed25519"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/url"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	server  = flag.String("server", "", "the tunnel server, http://HOST:PORT")
	device  = flag.String("device", "", "the device id that the sign-in gave")
	keyFile = flag.String("key", "", "a file holding the device's Ed25519 seed in hex")
	name    = flag.String("name", "", "the public name to ask for")
	port    = flag.Int("port", 0, "the local site's port on 127.0.0.1")
	limit   = flag.Duration("limit", 10*time.Minute, "how long to run at most")
)

func main() {
	flag.Parse()
	log.SetFlags(0)
	if *server == "" || *device == "" || *keyFile == "" || *name == "" || *port <= 0 {
		flag.Usage()
		os.Exit(2)
	}
	key, err := readKey(*keyFile)
	if err != nil {
		log.Fatalf("key: %v", err)
	}
	endpoint, err := connectURL(*server)
	if err != nil {
		log.Fatalf("server: %v", err)
	}
	// Bounded: a benchmark that went wrong does not leave us behind.
	time.AfterFunc(*limit, func() {
		log.Printf("over its time limit")
		os.Exit(1)
	})
	local := fmt.Sprintf("127.0.0.1:%d", *port)
	for {
		err := serve(endpoint, key, local)
		log.Printf("connection lost: %v", err)
		time.Sleep(time.Second)
	}
}

func readKey(path string) (ed25519.PrivateKey, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	seed, err := hex.DecodeString(strings.TrimSpace(string(text)))
	if err != nil || len(seed) != ed25519.SeedSize {
		return nil, errors.New("want 32 bytes in hex")
	}
	return ed25519.NewKeyFromSeed(seed), nil
}

// connectURL gives the WebSocket address of the server's /connect.
func connectURL(server string) (string, error) {
	u, err := url.Parse(server)
	if err != nil {
		return "", err
	}
	switch u.Scheme {
	case "http":
		u.Scheme = "ws"
	case "https":
		u.Scheme = "wss"
	default:
		return "", fmt.Errorf("scheme %q, want http or https", u.Scheme)
	}
	u.Path = strings.TrimRight(u.Path, "/") + "/connect"
	return u.String(), nil
}

type hello struct {
	Version  int    `json:"version"`
	DeviceID string `json:"device_id"`
	Name     string `json:"name"`
}

type challenge struct {
	Nonce []byte `json:"nonce"`
}

type proof struct {
	Signature []byte `json:"signature"`
}

type verdict struct {
	OK    bool   `json:"ok"`
	URL   string `json:"url"`
	Code  string `json:"code"`
	Error string `json:"error"`
}

// connectMessage is what the device signs: it binds the proof to this
// device, this name and this connection's nonce.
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

// handshake proves the device's key (each message one line of JSON in a text
// message, as WriteJSON writes it) and gives the public address.
func handshake(ws *websocket.Conn, key ed25519.PrivateKey) (string, error) {
	ws.SetReadDeadline(time.Now().Add(10 * time.Second))
	defer ws.SetReadDeadline(time.Time{})
	if err := ws.WriteJSON(hello{Version: 2, DeviceID: *device, Name: *name}); err != nil {
		return "", fmt.Errorf("hello: %w", err)
	}
	var c challenge
	if err := ws.ReadJSON(&c); err != nil {
		return "", fmt.Errorf("challenge: %w", err)
	}
	if len(c.Nonce) == 0 {
		return "", errors.New("challenge without a nonce")
	}
	sig := ed25519.Sign(key, connectMessage(*device, *name, c.Nonce))
	if err := ws.WriteJSON(proof{Signature: sig}); err != nil {
		return "", fmt.Errorf("proof: %w", err)
	}
	var v verdict
	if err := ws.ReadJSON(&v); err != nil {
		return "", fmt.Errorf("verdict: %w", err)
	}
	if !v.OK {
		return "", fmt.Errorf("refused: %s: %s", v.Code, v.Error)
	}
	return v.URL, nil
}

// serve runs one session until it ends.
func serve(endpoint string, key ed25519.PrivateKey, local string) error {
	ws, _, err := websocket.DefaultDialer.Dial(endpoint, nil)
	if err != nil {
		return err
	}
	defer ws.Close()
	public, err := handshake(ws, key)
	if err != nil {
		return err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	sess, err := yamux.Client(&wsConn{ws: ws}, cfg)
	if err != nil {
		return err
	}
	defer sess.Close()
	log.Printf("tunnel ready: %s", public)
	for {
		st, err := sess.Accept()
		if err != nil {
			return err
		}
		go forward(st, local)
	}
}

// forward carries one public request to the local site and its answer back.
// Each direction's end goes on as a half-close (a yamux stream's Close only
// ends our side); both are closed once both directions are done.
func forward(st net.Conn, local string) {
	defer st.Close()
	c, err := net.Dial("tcp", local)
	if err != nil {
		io.WriteString(st, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
		return
	}
	site := c.(*net.TCPConn)
	defer site.Close()
	requestDone := make(chan struct{})
	go func() {
		io.Copy(site, st)
		site.CloseWrite()
		close(requestDone)
	}()
	io.Copy(st, site)
	st.Close()
	<-requestDone
}

// wsConn is the WebSocket as yamux's byte stream: one binary message per
// write, reads joining binary messages.
type wsConn struct {
	ws *websocket.Conn
	r  io.Reader
	mu sync.Mutex // one writer at a time, as gorilla/websocket requires
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.r == nil {
			typ, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			if typ != websocket.BinaryMessage {
				return 0, fmt.Errorf("unexpected message type %d", typ)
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
	c.mu.Lock()
	defer c.mu.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error { return c.ws.Close() }
