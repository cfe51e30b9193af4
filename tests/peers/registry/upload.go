package main

// Uploads: the pre-upload check and the multipart push of one new version, with the
// heartbeat rules of the registry (an upload is alive for the check while its heartbeat is at
// most 2 intervals old, and blocks a new push while it is at most 4 intervals old).

import (
	"errors"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"

	"kova/peers/records"
)

type upload struct {
	s      *store
	id     string
	dir    string // the upload directory
	newVM  bool
	ok     bool
	images []string
	states []string
}

func errUploadInProgress(id string) error {
	return fmt.Errorf("version upload in progress for vm %s", id)
}

func (s *store) tagExists(id, tag string) bool {
	if tag == "" {
		return false
	}
	vs, _ := s.committed(id)
	for _, v := range vs {
		if s.convert(id, v).Tag == tag {
			return true
		}
	}
	return false
}

// begin starts an upload of the template's next version, taking over a stale one.
func (s *store) begin(id, tag string, hb time.Duration) (*upload, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	u := &upload{s: s, id: id, ok: true}
	if !s.exists(id) {
		if err := os.MkdirAll(s.path(vmDir, id), 0o755); err != nil {
			return nil, err
		}
		u.newVM = true
	}
	vs, err := s.versions(id)
	if err != nil {
		return nil, err
	}
	if len(vs) == 0 {
		u.newVM = true
	} else if last := vs[len(vs)-1]; last.uploading {
		t, err := s.heartbeat(id, last)
		if err != nil {
			return nil, err
		}
		if !time.Now().After(t.Add(4 * hb)) {
			return nil, errUploadInProgress(id)
		}
		os.RemoveAll(s.path(vmDir, id, last.dir))
		vs = vs[:len(vs)-1]
	}
	if s.tagExists(id, tag) {
		return nil, fmt.Errorf("version with tag %s already exist for vm %s", tag, id)
	}
	next := 0
	if len(vs) > 0 {
		next = vs[len(vs)-1].number + 1
	}
	u.dir = s.path(vmDir, id, strconv.Itoa(next)+".upload")
	if err := os.MkdirAll(u.dir, 0o755); err != nil {
		return nil, err
	}
	if err := os.WriteFile(filepath.Join(u.dir, "tag"), []byte(tag), 0o644); err != nil {
		return nil, err
	}
	if err := os.WriteFile(filepath.Join(u.dir, "progress"), nil, 0o644); err != nil {
		return nil, err
	}
	return u, nil
}

func (u *upload) touch() {
	now := time.Now()
	os.Chtimes(filepath.Join(u.dir, "progress"), now, now)
}

func (u *upload) writeVMFile(name string, r io.Reader) bool {
	if !u.ok || !plainName(name) {
		u.ok = false
		return false
	}
	f, err := os.Create(filepath.Join(u.dir, name))
	if err == nil {
		_, err = io.Copy(f, r)
		f.Close()
	}
	if err != nil {
		u.ok = false
	}
	return u.ok
}

// writeShared writes an image or state file through a temporary name; an empty part only
// lists the name (the registry already holds that file).
func (u *upload) writeShared(store, name string, r io.Reader, list *[]string) bool {
	if !u.ok || !plainName(name) {
		u.ok = false
		return false
	}
	*list = append(*list, name)
	if err := os.MkdirAll(u.s.path(store), 0o755); err != nil {
		u.ok = false
		return false
	}
	tmp := u.s.path(store, name+".tmp")
	f, err := os.Create(tmp)
	if err != nil {
		u.ok = false
		return false
	}
	n, err := io.Copy(f, r)
	f.Close()
	if err != nil {
		os.Remove(tmp)
		u.ok = false
		return false
	}
	if n == 0 {
		os.Remove(tmp)
		return true
	}
	if err := os.Rename(tmp, u.s.path(store, name)); err != nil {
		os.Remove(tmp)
		u.ok = false
	}
	return u.ok
}

// finish commits the upload (renames its directory) or rolls it back.
func (u *upload) finish() error {
	u.s.mu.Lock()
	defer u.s.mu.Unlock()
	if u.ok {
		err := os.WriteFile(filepath.Join(u.dir, "images"), []byte(strings.Join(u.images, "\n")+"\n"), 0o644)
		if err == nil {
			err = os.WriteFile(filepath.Join(u.dir, "state_files"), []byte(strings.Join(u.states, "\n")+"\n"), 0o644)
		}
		if err == nil {
			os.Remove(filepath.Join(u.dir, "progress"))
			err = os.Rename(u.dir, strings.TrimSuffix(u.dir, ".upload"))
		}
		if err == nil {
			return nil
		}
	}
	os.RemoveAll(u.dir)
	if u.newVM {
		os.RemoveAll(u.s.path(vmDir, u.id))
	}
	return fmt.Errorf("version upload failed for vm %s", u.id)
}

// alive: whether the template's newest version is an upload with a fresh heartbeat.
func (s *store) uploadAlive(id string, hb time.Duration) (bool, error) {
	vs, err := s.versions(id)
	if err != nil || len(vs) == 0 {
		return false, nil
	}
	last := vs[len(vs)-1]
	if !last.uploading {
		return false, nil
	}
	t, err := s.heartbeat(id, last)
	if err != nil {
		return true, err
	}
	return !time.Now().After(t.Add(2 * hb)), nil
}

func (reg *registry) handleHead(w http.ResponseWriter, r *http.Request) {
	id := firstParam(r, "id")
	if id == "" {
		outputJSONError(w, errors.New("must specify vm id in push request"), 400)
		return
	}
	if !plainName(id) {
		outputJSONError(w, fmt.Errorf("invalid vm id %q", id), 400)
		return
	}
	if err := r.ParseMultipartForm(24576); err != nil {
		outputJSONError(w, nil, 500)
		return
	}
	defer r.MultipartForm.RemoveAll()
	tag := ""
	for _, fh := range r.MultipartForm.File["tag"] {
		if f, err := fh.Open(); err == nil {
			b, _ := io.ReadAll(f)
			f.Close()
			tag = string(b)
		}
	}
	s := reg.store
	if _, err := s.vm(id); err == nil {
		if s.tagExists(id, tag) {
			outputJSONError(w, fmt.Errorf("version with tag %s already exist for vm %s", tag, id), 400)
			return
		}
		alive, err := s.uploadAlive(id, reg.heartbeat)
		if err != nil {
			outputJSONError(w, nil, 500)
			return
		}
		if alive {
			outputJSONError(w, errUploadInProgress(id), 429)
			return
		}
	}
	resp := records.VersionCreationResponse{Images: map[string]bool{}, StateFiles: map[string]bool{}}
	held := func(store string, hs []*multipart.FileHeader, out map[string]bool) {
		for _, h := range hs {
			_, err := os.Stat(s.path(store, h.Filename))
			out[h.Filename] = plainName(h.Filename) && err == nil
		}
	}
	held(stateDir, r.MultipartForm.File["state_files"], resp.StateFiles)
	held(imageDir, r.MultipartForm.File["image_files"], resp.Images)
	writeOK(w, resp)
}

func (reg *registry) handlePush(w http.ResponseWriter, r *http.Request) {
	id := firstParam(r, "id")
	if id == "" {
		outputJSONError(w, errors.New("must specify vm id in push request"), 400)
		return
	}
	if !plainName(id) {
		outputJSONError(w, fmt.Errorf("invalid vm id %q", id), 400)
		return
	}
	length, _ := strconv.ParseInt(r.Header.Get("Content-Length"), 10, 64)
	if _, free := reg.store.disk(); free < length {
		outputJSONError(w, errors.New("not enough disk space"), 507)
		return
	}
	u, err := reg.store.begin(id, firstParam(r, "tag"), reg.heartbeat)
	if err != nil {
		outputJSONError(w, err, 400)
		return
	}
	mr, err := r.MultipartReader()
	if err != nil {
		u.ok = false
		u.finish()
		outputJSONError(w, err, 400)
		return
	}
	stop := make(chan struct{})
	done := make(chan struct{})
	go func() {
		defer close(done)
		t := time.NewTicker(reg.heartbeat)
		defer t.Stop()
		for {
			select {
			case <-stop:
				return
			case <-t.C:
				u.touch()
			}
		}
	}()
	for {
		p, err := mr.NextPart()
		if err == io.EOF {
			break
		}
		if err != nil {
			u.ok = false
			break
		}
		name, file := p.FormName(), p.FileName()
		if name == "" || file == "" {
			continue
		}
		written := true
		switch name {
		case "vm_files":
			written = u.writeVMFile(file, p)
		case "image_files":
			written = u.writeShared(imageDir, file, p, &u.images)
		case "state_files":
			written = u.writeShared(stateDir, file, p, &u.states)
		}
		if !written {
			break
		}
	}
	close(stop)
	<-done
	if err := u.finish(); err != nil {
		outputJSONError(w, err, 500)
		return
	}
	writeOK(w, nil)
}
