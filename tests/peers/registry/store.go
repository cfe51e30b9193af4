package main

// The template store on disk, laid out as the registry lays it out:
//
//	vm_dir/ID/N/          committed version N of template ID: its VM files (the .yaml
//	                      configuration, nvram, others) and the lists "tag", "images",
//	                      "state_files"
//	vm_dir/ID/N.upload/   version N while it is being uploaded, with its heartbeat "progress"
//	images_dir/NAME       image files, shared by name between templates
//	state_file_dir/NAME   state files, likewise

import (
	"bufio"
	"errors"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"kova/peers/records"
)

const (
	vmDir    = "vm_dir"
	imageDir = "images_dir"
	stateDir = "state_file_dir"
)

var errNotFound = errors.New("not found")

type store struct {
	base string
	// Serialises the steps that change the tree (starting, committing and removing uploads,
	// deleting templates) so that concurrent requests see whole steps.
	mu sync.Mutex
}

type version struct {
	number    int
	dir       string // directory name: "N" or "N.upload"
	uploading bool
}

// plainName: a single path element that cannot leave its directory.
func plainName(name string) bool {
	return name != "" && name != "." && name != ".." && !strings.ContainsAny(name, "/\\\x00")
}

func (s *store) path(elems ...string) string {
	return filepath.Join(append([]string{s.base}, elems...)...)
}

func (s *store) templates() ([]string, error) {
	entries, err := os.ReadDir(s.path(vmDir))
	if errors.Is(err, os.ErrNotExist) {
		return nil, nil
	}
	if err != nil {
		return nil, err
	}
	var ids []string
	for _, e := range entries {
		if e.IsDir() && !strings.HasPrefix(e.Name(), ".") {
			ids = append(ids, e.Name())
		}
	}
	return ids, nil
}

func (s *store) exists(id string) bool {
	st, err := os.Stat(s.path(vmDir, id))
	return err == nil && st.IsDir()
}

// versions lists a template's versions in number order, uploads included.
func (s *store) versions(id string) ([]version, error) {
	entries, err := os.ReadDir(s.path(vmDir, id))
	if err != nil {
		return nil, err
	}
	var out []version
	for _, e := range entries {
		if !e.IsDir() {
			continue
		}
		name := strings.TrimSuffix(e.Name(), ".upload")
		n, err := strconv.Atoi(name)
		if err != nil {
			continue
		}
		out = append(out, version{number: n, dir: e.Name(), uploading: name != e.Name()})
	}
	sort.Slice(out, func(i, j int) bool { return out[i].number < out[j].number })
	return out, nil
}

func (s *store) committed(id string) ([]version, error) {
	all, err := s.versions(id)
	if err != nil {
		return nil, err
	}
	var out []version
	for _, v := range all {
		if !v.uploading {
			out = append(out, v)
		}
	}
	return out, nil
}

func readLines(path string) []string {
	f, err := os.Open(path)
	if err != nil {
		return []string{}
	}
	defer f.Close()
	out := []string{}
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		if l := strings.TrimSpace(sc.Text()); l != "" {
			out = append(out, l)
		}
	}
	return out
}

// configFile: the first ".yaml" file of a version directory.
func (s *store) configFile(id string, v version) string {
	entries, _ := os.ReadDir(s.path(vmDir, id, v.dir))
	for _, e := range entries {
		if strings.HasSuffix(e.Name(), ".yaml") {
			return e.Name()
		}
	}
	return id + ".yaml"
}

// yamlKeys reads the top-level "key: value" lines of a configuration file.
func yamlKeys(path string) map[string]string {
	out := map[string]string{}
	data, err := os.ReadFile(path)
	if err != nil {
		return out
	}
	for _, line := range strings.Split(string(data), "\n") {
		if line == "" || line[0] == ' ' || line[0] == '\t' || line[0] == '#' {
			continue
		}
		k, v, ok := strings.Cut(line, ":")
		if !ok {
			continue
		}
		v = strings.TrimSpace(v)
		if len(v) >= 2 && (v[0] == '"' || v[0] == '\'') && v[len(v)-1] == v[0] {
			v = v[1 : len(v)-1]
		}
		out[strings.TrimSpace(k)] = v
	}
	return out
}

// name: the template's display name, from the newest committed version's configuration.
func (s *store) name(id string) string {
	vs, err := s.committed(id)
	if err != nil || len(vs) == 0 {
		return ""
	}
	v := vs[len(vs)-1]
	return yamlKeys(s.path(vmDir, id, v.dir, s.configFile(id, v)))["name"]
}

func fileSize(path string) int64 {
	st, err := os.Stat(path)
	if err != nil {
		return 0
	}
	return st.Size()
}

func dirSize(path string) int64 {
	var total int64
	filepath.Walk(path, func(_ string, info os.FileInfo, err error) error {
		if err == nil && info.Mode().IsRegular() {
			total += info.Size()
		}
		return nil
	})
	return total
}

func (s *store) convert(id string, v version) *records.VmVersion {
	dir := s.path(vmDir, id, v.dir)
	cfg := s.configFile(id, v)
	keys := yamlKeys(filepath.Join(dir, cfg))
	out := &records.VmVersion{
		Number:      v.number,
		ConfigFile:  cfg,
		Images:      readLines(filepath.Join(dir, "images")),
		StateFiles:  readLines(filepath.Join(dir, "state_files")),
		Description: keys["description"],
		StateFile:   keys["state_file"],
	}
	if data, err := os.ReadFile(filepath.Join(dir, "tag")); err == nil {
		out.Tag = strings.TrimSpace(string(data))
	}
	if _, err := os.Stat(filepath.Join(dir, "nvram")); err == nil {
		out.NvRamFile = "nvram"
	}
	out.Size = dirSize(dir)
	for _, n := range out.Images {
		out.Size += fileSize(s.path(imageDir, n))
	}
	for _, n := range out.StateFiles {
		out.Size += fileSize(s.path(stateDir, n))
	}
	return out
}

// vm: the template record; errNotFound for a template without a committed version.
func (s *store) vm(id string) (*records.VM, error) {
	if !plainName(id) || !s.exists(id) {
		return nil, errNotFound
	}
	name := s.name(id)
	if name == "" {
		return nil, errNotFound
	}
	vs, err := s.committed(id)
	if err != nil {
		return nil, err
	}
	out := &records.VM{Id: id, Name: name, Versions: []*records.VmVersion{}}
	for _, v := range vs {
		c := s.convert(id, v)
		out.Versions = append(out.Versions, c)
		out.Size += c.Size
	}
	return out, nil
}

// listFirst: one {id: name} map per named template.
func (s *store) listFirst() ([]map[string]string, error) {
	ids, err := s.templates()
	if err != nil {
		return nil, err
	}
	out := []map[string]string{}
	for _, id := range ids {
		if n := s.name(id); n != "" {
			out = append(out, map[string]string{id: n})
		}
	}
	return out, nil
}

func (s *store) listSecond() ([]records.VMListItem, error) {
	ids, err := s.templates()
	if err != nil {
		return nil, err
	}
	out := []records.VMListItem{}
	for _, id := range ids {
		if vm, err := s.vm(id); err == nil {
			out = append(out, records.VMListItem{Id: id, Name: vm.Name, Size: vm.Size})
		}
	}
	return out, nil
}

// version chooses a committed version: by number (>= 0), else the first with the tag, else
// the newest.
func (s *store) version(id, tag string, number int) (*records.VmVersion, error) {
	if !plainName(id) || !s.exists(id) {
		return nil, fmt.Errorf("Could not find VM%s", id)
	}
	vs, err := s.committed(id)
	if err != nil {
		return nil, err
	}
	if number >= 0 {
		for _, v := range vs {
			if v.number == number {
				return s.convert(id, v), nil
			}
		}
		return nil, fmt.Errorf("open %s: no such file or directory", s.path(vmDir, id, strconv.Itoa(number), "tag"))
	}
	if len(vs) == 0 {
		return nil, fmt.Errorf("there are no versions for vm %s", id)
	}
	if tag != "" {
		for _, v := range vs {
			if c := s.convert(id, v); c.Tag == tag {
				return c, nil
			}
		}
	}
	return s.convert(id, vs[len(vs)-1]), nil
}

// referenced: the image and state-file names listed by every version of every other template.
func (s *store) referenced(except string) (map[string]bool, map[string]bool) {
	images, states := map[string]bool{}, map[string]bool{}
	ids, _ := s.templates()
	for _, id := range ids {
		if id == except {
			continue
		}
		vs, _ := s.versions(id)
		for _, v := range vs {
			for _, n := range readLines(s.path(vmDir, id, v.dir, "images")) {
				images[n] = true
			}
			for _, n := range readLines(s.path(vmDir, id, v.dir, "state_files")) {
				states[n] = true
			}
		}
	}
	return images, states
}

// remove deletes a template and the image and state files no other template lists.
func (s *store) remove(id string) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	if !plainName(id) || !s.exists(id) {
		return fmt.Errorf("Could not find VM%s", id)
	}
	vs, err := s.versions(id)
	if err != nil {
		return err
	}
	keepImages, keepStates := s.referenced(id)
	for _, v := range vs {
		for _, n := range readLines(s.path(vmDir, id, v.dir, "images")) {
			if !keepImages[n] && plainName(n) {
				os.Remove(s.path(imageDir, n))
			}
		}
		for _, n := range readLines(s.path(vmDir, id, v.dir, "state_files")) {
			if !keepStates[n] && plainName(n) {
				os.Remove(s.path(stateDir, n))
			}
		}
	}
	return os.RemoveAll(s.path(vmDir, id))
}

func (s *store) disk() (total, free int64) {
	var st syscall.Statfs_t
	if err := syscall.Statfs(s.base, &st); err != nil {
		return 0, 0
	}
	return int64(st.Blocks) * st.Bsize, int64(st.Bavail) * st.Bsize
}

// downloadFile resolves a download path "store/rest" to a file under the base directory.
func (s *store) downloadFile(p string) (string, error) {
	parts := strings.Split(p, "/")
	if len(parts) < 2 {
		return "", fmt.Errorf("not enough paths in %v", parts)
	}
	switch parts[0] {
	case vmDir, imageDir, stateDir:
	default:
		return "", fmt.Errorf("no such backend/store %s", parts[0])
	}
	rest := filepath.Clean("/" + strings.Join(parts[1:], "/"))
	if rest == "/" {
		return "", errors.New("no such file")
	}
	return s.path(parts[0], rest), nil
}

// heartbeat: the time of an upload's last heartbeat.
func (s *store) heartbeat(id string, v version) (time.Time, error) {
	st, err := os.Stat(s.path(vmDir, id, v.dir, "progress"))
	if err != nil {
		return time.Time{}, err
	}
	return st.ModTime(), nil
}
