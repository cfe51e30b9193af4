package main

import (
	"bytes"
	"io"
	"net/http"
	"time"
)

// A body that moves at most bps bytes a second: after each piece the mover waits until the
// time the bytes moved so far take at that rate, counted from the first byte, so the waits'
// own overshoot (many small reads, a loaded machine) does not add up and slow the body
// below the cap.
type pace struct {
	bps   int
	start time.Time
	moved int64
}

func (p *pace) wait(n int) {
	if p.start.IsZero() {
		p.start = time.Now()
	}
	p.moved += int64(n)
	due := p.start.Add(time.Duration(p.moved * int64(time.Second) / int64(p.bps)))
	if d := time.Until(due); d > 0 {
		time.Sleep(d)
	}
}

type slowWriter struct {
	w    http.ResponseWriter
	bps  int
	pace pace
}

func (s *slowWriter) Write(p []byte) (int, error) {
	done := 0
	for done < len(p) {
		n := len(p) - done
		if s.bps > 0 {
			step := s.bps / 50
			if step < 1 {
				step = 1
			}
			if n > step {
				n = step
			}
			s.pace.bps = s.bps
			s.pace.wait(n)
		}
		m, err := s.w.Write(p[done : done+n])
		done += m
		if err != nil {
			return done, err
		}
	}
	return done, nil
}

func readBody(r *http.Request, bps int) ([]byte, error) {
	if bps <= 0 {
		return io.ReadAll(r.Body)
	}
	var out bytes.Buffer
	buf := make([]byte, max(bps/50, 1))
	p := pace{bps: bps}
	for {
		n, err := r.Body.Read(buf)
		out.Write(buf[:n])
		if n > 0 {
			p.wait(n)
		}
		if err == io.EOF {
			return out.Bytes(), nil
		}
		if err != nil {
			return out.Bytes(), err
		}
	}
}
