module kova/peers/fileserver

go 1.19
