module kova/peers/gofmt

go 1.19
